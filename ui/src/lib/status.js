// Pure helpers of the editor frame.

/** The header's connection status. */
export function connectionStatus(connected, firmware, supported) {
  if (!connected) return { text: 'desconectado', busy: false, on: false };
  if (firmware !== null && firmware !== undefined && firmware !== supported) {
    return { text: 'firmware antigo', busy: true, on: false };
  }
  return { text: 'conectado', busy: false, on: true };
}

/** An error value (a text or an object) as text. */
export function errorText(error) {
  if (typeof error === 'string') return error;
  if (error && typeof error.message === 'string') return error.message;
  try {
    return JSON.stringify(error);
  } catch {
    return String(error);
  }
}

/** The five displays, in the order of their tests. */
export function chooseDisplay(config, message, view) {
  if (config === null && message !== '') return 'error';
  if (config === null) return 'loading';
  if (config.setupDone === false) return 'onboarding';
  if (view === 'settings') return 'settings';
  return 'editor';
}

/** Whether a key press is the save shortcut (Command or Control with "s"). */
export function isSaveShortcut(event) {
  return Boolean(event.metaKey || event.ctrlKey) && typeof event.key === 'string' && event.key.toLowerCase() === 's';
}
