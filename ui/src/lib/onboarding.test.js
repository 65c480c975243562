import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { boardStatusOf, currentStepOf, stepStateOf } from './onboarding.js';
import { platformTexts } from './platform.js';
import { OnboardingFlow, POLL_MS, SEARCH_AGAIN_MS } from './onboarding-flow.svelte.js';

describe('first-run helpers', () => {
  it('names the steps by platform', () => {
    const steps = (platform) => platformTexts(platform).steps;
    expect(steps('macos')).toEqual(['1 · Acessibilidade', '2 · Placa', '3 · Pronto']);
    expect(steps('linux')).toEqual(['1 · Permissão', '2 · Placa', '3 · Pronto']);
    expect(steps('windows')).toEqual(['1 · Placa', '2 · Pronto']);
    // Before the answer, and for an answer the page does not know, the page speaks macOS.
    expect(steps(null)).toEqual(steps('macos'));
    expect(steps('haiku')).toEqual(steps('macos'));
  });

  it('tells the deck status', () => {
    const cases = [
      [false, null, 1, 'missing'],
      [false, 1, 1, 'missing'],
      [true, null, 1, 'checking'],
      [true, 1, 1, 'ok'],
      [true, 2, 1, 'old'],
      [true, 0, 1, 'old']
    ];
    for (const [connected, firmware, supported, status] of cases) {
      expect(boardStatusOf(connected, firmware, supported), `${connected} ${firmware}`).toBe(status);
    }
  });

  it('marks the pills for each stage', () => {
    const marks = (stage, isWindows) => {
      const labels = platformTexts(isWindows ? 'windows' : 'macos').steps;
      const current = currentStepOf(stage, labels.length);
      return labels.map((_, i) => stepStateOf(i, current, stage));
    };
    expect(marks('perm', false)).toEqual(['current', 'plain', 'plain']);
    // Granted: the permission step is done and nothing is current until "Continuar".
    expect(marks('permOk', false)).toEqual(['done', 'plain', 'plain']);
    expect(marks('device', false)).toEqual(['done', 'current', 'plain']);
    expect(marks('device', true)).toEqual(['current', 'plain']);
  });
});

// A command channel whose answers the test gives by hand, in order.
function fakeInvoke() {
  const calls = [];
  const invoke = vi.fn((cmd) => {
    return new Promise((resolve, reject) => calls.push({ cmd, resolve, reject }));
  });
  return { invoke, calls, last: () => calls.at(-1) };
}

const settle = async () => {
  for (let i = 0; i < 5; i++) await Promise.resolve();
};

describe('first-run flow', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('opens on the deck step on Windows without asking for the permission', async () => {
    const { invoke } = fakeInvoke();
    const flow = new OnboardingFlow(invoke, () => {});
    await flow.begin(true);
    expect(flow.stage).toBe('device');
    vi.advanceTimersByTime(5 * POLL_MS);
    expect(invoke).not.toHaveBeenCalled();
  });

  it('opens on the deck step when the permission is already there', async () => {
    const { invoke, last } = fakeInvoke();
    const flow = new OnboardingFlow(invoke, () => {});
    const begun = flow.begin(false);
    last().resolve(true);
    await begun;
    expect(flow.stage).toBe('device');
    vi.advanceTimersByTime(5 * POLL_MS);
    expect(invoke).toHaveBeenCalledTimes(1);
  });

  it('polls every second while waiting, drops failed polls, and stops once granted', async () => {
    const { invoke, calls, last } = fakeInvoke();
    const flow = new OnboardingFlow(invoke, () => {});
    const begun = flow.begin(false);
    last().resolve(false);
    await begun;
    expect(flow.stage).toBe('perm');

    vi.advanceTimersByTime(POLL_MS - 1);
    expect(calls).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(calls).toHaveLength(2);
    last().reject('falhou');
    await settle();
    expect(flow.stage).toBe('perm');
    vi.advanceTimersByTime(POLL_MS);
    expect(calls).toHaveLength(3);
    last().resolve(false);
    await settle();
    vi.advanceTimersByTime(POLL_MS);
    last().resolve(true);
    await settle();
    expect(flow.stage).toBe('permOk');
    vi.advanceTimersByTime(10 * POLL_MS);
    expect(calls).toHaveLength(4);
  });

  it('treats a failed first check as not trusted, and its polling recovers', async () => {
    const { invoke, last } = fakeInvoke();
    const flow = new OnboardingFlow(invoke, () => {});
    const begun = flow.begin(false);
    last().reject('state not managed');
    await begun;
    expect(flow.stage).toBe('perm');
    vi.advanceTimersByTime(POLL_MS);
    last().resolve(true);
    await settle();
    expect(flow.stage).toBe('permOk');
  });

  it('ignores a grant that arrives after "Fazer depois", and stops polling on leaving', async () => {
    const { invoke, calls, last } = fakeInvoke();
    const flow = new OnboardingFlow(invoke, () => {});
    const begun = flow.begin(false);
    last().resolve(false);
    await begun;
    vi.advanceTimersByTime(POLL_MS);
    flow.toDevice();
    last().resolve(true);
    await settle();
    expect(flow.stage).toBe('device');
    vi.advanceTimersByTime(10 * POLL_MS);
    expect(calls).toHaveLength(2);
  });

  it('stops polling when destroyed, and an answer after that changes nothing', async () => {
    const { invoke, calls, last } = fakeInvoke();
    const flow = new OnboardingFlow(invoke, () => {});
    const begun = flow.begin(false);
    flow.destroy();
    last().resolve(false);
    await begun;
    expect(flow.stage).toBe('start');
    vi.advanceTimersByTime(10 * POLL_MS);
    expect(calls).toHaveLength(1);
  });

  it('asks for the finish once, whoever asks first', () => {
    const onfinish = vi.fn();
    const flow = new OnboardingFlow(fakeInvoke().invoke, onfinish);
    flow.finishOnce();
    flow.finishOnce();
    expect(onfinish).toHaveBeenCalledOnce();
  });

  it('keeps "Procurar de novo" busy for two seconds and sends nothing', () => {
    const { invoke } = fakeInvoke();
    const flow = new OnboardingFlow(invoke, () => {});
    flow.searchAgain();
    expect(flow.searchingAgain).toBe(true);
    vi.advanceTimersByTime(SEARCH_AGAIN_MS - 1);
    expect(flow.searchingAgain).toBe(true);
    vi.advanceTimersByTime(1);
    expect(flow.searchingAgain).toBe(false);
    expect(invoke).not.toHaveBeenCalled();
  });
});
