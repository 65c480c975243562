// The key panel's tables: action types with their texts and icons, their default members, the
// media keys and the sound modes.

export const ACTION_TYPES = [
  { type: 'hotkey', text: 'Atalho de teclado', icon: 'keyboard' },
  { type: 'text', text: 'Digitar texto', icon: 'text' },
  { type: 'open', text: 'Abrir app, arquivo ou URL', icon: 'open' },
  { type: 'media', text: 'Mídia', icon: 'media' },
  { type: 'script', text: 'Rodar comando', icon: 'script' },
  { type: 'micMute', text: 'Mudo do mic', icon: 'microphone-off' },
  { type: 'setOutput', text: 'Trocar saída de áudio', icon: 'output' },
  { type: 'playSound', text: 'Tocar som', icon: 'sound' },
  { type: 'stopSounds', text: 'Parar todos os sons', icon: 'stop' },
  { type: 'toggleVirtualMic', text: 'Liga/desliga mic virtual', icon: 'microphone-on' },
  { type: 'nextPage', text: 'Próxima página', icon: 'next' },
  { type: 'prevPage', text: 'Página anterior', icon: 'previous' },
  { type: 'gotoPage', text: 'Ir para página', icon: 'layers' }
];

const BY_TYPE = new Map(ACTION_TYPES.map((t) => [t.type, t]));

/** The icon of an action type; an empty slot has the plus icon. */
export function actionIcon(type) {
  return BY_TYPE.get(type)?.icon ?? 'plus';
}

export function actionText(type) {
  return BY_TYPE.get(type)?.text ?? type;
}

/** The types the select offers: the output switch only on Windows or when already chosen. */
export function offeredActionTypes(isWindows, currentType) {
  return ACTION_TYPES.filter((t) => t.type !== 'setOutput' || isWindows || currentType === 'setOutput');
}

/** The action a type gets when it is chosen. */
export function defaultAction(type) {
  switch (type) {
    case 'hotkey':
      return { type, keys: '' };
    case 'text':
      return { type, text: '' };
    case 'open':
      return { type, target: '' };
    case 'media':
      return { type, key: 'playPause' };
    case 'script':
      return { type, command: '' };
    case 'gotoPage':
      return { type, index: 0 };
    case 'setOutput':
      return { type, id: '', name: '' };
    case 'playSound':
      return { type, file: '', mode: 'toggle', loop: false, hold: false, volume: 100 };
    default:
      return { type };
  }
}

export const MEDIA_KEYS = [
  { key: 'playPause', text: 'Play/Pause' },
  { key: 'next', text: 'Próxima faixa' },
  { key: 'previous', text: 'Faixa anterior' },
  { key: 'volumeUp', text: 'Volume +' },
  { key: 'volumeDown', text: 'Volume \u2212' },
  { key: 'mute', text: 'Mudo' }
];

export const SOUND_MODES = [
  { mode: 'toggle', text: 'Tocar/parar', hint: 'Aperte para tocar. Aperte de novo para parar.' },
  { mode: 'restart', text: 'Reiniciar', hint: 'Cada aperto começa o som do início.' },
  { mode: 'overlap', text: 'Sobrepor', hint: 'Cada aperto toca outra cópia por cima da anterior.' }
];

export const HOLD_HINT = 'Segurando, o som começa do início ao apertar e para ao soltar.';

/** An error message as its line shows it: the first character upper-cased. */
export function errorLine(message) {
  return message.charAt(0).toUpperCase() + message.slice(1);
}
