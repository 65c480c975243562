// The potentiometer target select and the app suggestions.

export const POT_TARGETS = [
  { type: 'none', text: 'Nenhum' },
  { type: 'master', text: 'Volume geral' },
  { type: 'mic', text: 'Volume do mic' },
  { type: 'app', text: 'App' },
  { type: 'soundboard', text: 'Soundboard' }
];

/** The targets offered: an app volume only on Windows or when already chosen. */
export function potTargetOptions(isWindows, currentType) {
  return POT_TARGETS.filter((t) => t.type !== 'app' || isWindows || currentType === 'app');
}

/** The target a choice gives: an app starts with an empty name. */
export function potTargetFor(type) {
  return type === 'app' ? { type, name: '' } : { type };
}

/** Apps whose name or label holds the filter, ignoring case; all of them for an empty filter. */
export function matchingApps(apps, filter) {
  const needle = filter.trim().toLowerCase();
  if (needle === '') return apps;
  return apps.filter(
    (app) => app.name.toLowerCase().includes(needle) || (app.label ?? '').toLowerCase().includes(needle)
  );
}
