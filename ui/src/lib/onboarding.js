// Pure helpers of the first-run flow.

/** "missing", "checking" (connected, not greeted yet), "ok" or "old". */
export function boardStatusOf(connected, firmware, supported) {
  if (!connected) return 'missing';
  if (firmware === null || firmware === undefined) return 'checking';
  return firmware === supported ? 'ok' : 'old';
}

/** Index of the step the stage stands for: the deck step is the one before the last. */
export function currentStepOf(stage, labelCount) {
  if (stage === 'device') return labelCount - 2;
  return stage === 'permOk' ? 1 : 0;
}

/** How step i is marked: "done", "current" or "plain". */
export function stepStateOf(i, current, stage) {
  if (i < current) return 'done';
  if (i === current && stage !== 'permOk') return 'current';
  return 'plain';
}
