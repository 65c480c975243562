// The hotkey recorder's mapping: one key press to hotkey text such as "cmd+shift+m".

const MODIFIER_CODE = /^(Shift|Control|Alt|Meta|OS)(Left|Right)?$/;
// The system key: Command on macOS, the Windows key, Super on Linux.
const SYSTEM_KEY_CODE = /^(Meta|OS)(Left|Right)?$/;

const NAMED_CODES = {
  Enter: 'enter',
  NumpadEnter: 'enter',
  Escape: 'esc',
  Tab: 'tab',
  Space: 'space',
  Backspace: 'backspace',
  Delete: 'delete',
  ArrowUp: 'up',
  ArrowDown: 'down',
  ArrowLeft: 'left',
  ArrowRight: 'right',
  Home: 'home',
  End: 'end',
  PageUp: 'pageup',
  PageDown: 'pagedown'
};

// With Alt held the layout's character is some symbol; the key's US character is used instead.
const US_PUNCTUATION = {
  Minus: '-',
  Equal: '=',
  BracketLeft: '[',
  BracketRight: ']',
  Semicolon: ';',
  Quote: "'",
  Comma: ',',
  Period: '.',
  Slash: '/',
  Backslash: '\\',
  Backquote: '`'
};

/** The final-key word of a key press, or null when the key has none. */
export function hotkeyKeyName(code, key, alt) {
  let m = /^(?:Digit|Numpad)([0-9])$/.exec(code);
  if (m) return m[1];
  m = /^F([0-9]{1,2})$/.exec(code);
  if (m) {
    const n = Number(m[1]);
    return n >= 1 && n <= 20 ? `f${n}` : null;
  }
  if (Object.hasOwn(NAMED_CODES, code)) return NAMED_CODES[code];
  if (!alt) {
    // "+" separates the parts of hotkey text, so it can never be the final key.
    const printable = typeof key === 'string' && key.length === 1 && key >= '!' && key <= '~';
    return printable && key !== '+' ? key.toLowerCase() : null;
  }
  m = /^Key([A-Z])$/.exec(code);
  if (m) return m[1].toLowerCase();
  return Object.hasOwn(US_PUNCTUATION, code) ? US_PUNCTUATION[code] : null;
}

/**
 * Hotkey text for a key press, "cancel" for a plain Escape, or null to keep waiting. systemKey is
 * the platform's word for the system key ("cmd", "super" or "win"); systemHeld tells that key is
 * down even when the event does not say so.
 */
export function hotkeyFromKeyEvent(event, systemKey, systemHeld = false) {
  if (MODIFIER_CODE.test(event.code)) return null;
  const system = event.metaKey || systemHeld;
  const anyModifier = event.ctrlKey || event.altKey || event.shiftKey || system;
  if (event.code === 'Escape' && !anyModifier) return 'cancel';
  const word = hotkeyKeyName(event.code, event.key, event.altKey);
  if (word === null) return null;
  const parts = [];
  if (event.ctrlKey) parts.push('ctrl');
  if (event.altKey) parts.push('alt');
  if (event.shiftKey) parts.push('shift');
  if (system) parts.push(systemKey);
  parts.push(word);
  return parts.join('+');
}

/**
 * The recorder's reading of one recording's key presses. WebKitGTK does not set metaKey while
 * Super is held, so the system key's own press and release are followed here.
 */
export class HotkeyReader {
  #systemKey;
  #systemHeld = false;

  constructor(systemKey) {
    this.#systemKey = systemKey;
  }

  /** What hotkeyFromKeyEvent answers for a key press. */
  keydown(event) {
    if (SYSTEM_KEY_CODE.test(event.code)) this.#systemHeld = true;
    return hotkeyFromKeyEvent(event, this.#systemKey, this.#systemHeld);
  }

  keyup(event) {
    if (SYSTEM_KEY_CODE.test(event.code)) this.#systemHeld = false;
  }
}
