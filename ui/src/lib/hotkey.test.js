import { describe, expect, it } from 'vitest';
import { readFileSync } from 'node:fs';
import { platformTexts } from './platform.js';
import { HotkeyReader, hotkeyFromKeyEvent, hotkeyKeyName } from './hotkey.js';

const press = (code, key, mods = {}) => ({
  code,
  key,
  ctrlKey: false,
  altKey: false,
  shiftKey: false,
  metaKey: false,
  ...mods
});

describe('hotkey recorder mapping', () => {
  it('maps key presses to hotkey text', () => {
    const mac = 'cmd';
    const cases = [
      // The fixed order puts shift before cmd.
      [press('KeyM', 'M', { metaKey: true, shiftKey: true }), mac, 'shift+cmd+m'],
      [press('KeyM', 'm', { metaKey: true }), 'win', 'win+m'],
      [press('KeyM', 'm', { metaKey: true }), 'super', 'super+m'],
      [press('Delete', 'Delete', { ctrlKey: true, altKey: true }), mac, 'ctrl+alt+delete'],
      [press('KeyS', 's', { metaKey: true }), mac, 'cmd+s'],
      [press('KeyA', 'a', { ctrlKey: true, altKey: true, shiftKey: true, metaKey: true }), mac, 'ctrl+alt+shift+cmd+a'],
      [press('F13', 'F13'), mac, 'f13'],
      [press('F20', 'F20', { shiftKey: true }), mac, 'shift+f20'],
      [press('F21', 'F21'), mac, null],
      [press('F24', 'F24', { ctrlKey: true }), mac, null],
      [press('Digit1', '!', { shiftKey: true }), mac, 'shift+1'],
      [press('Numpad7', 'Home'), mac, '7'],
      [press('Equal', '+', { shiftKey: true }), mac, null],
      [press('NumpadAdd', '+'), mac, null],
      [press('KeyM', 'µ', { altKey: true }), mac, 'alt+m'],
      [press('Minus', '–', { altKey: true }), mac, 'alt+-'],
      [press('Backquote', '`', { altKey: true, ctrlKey: true }), mac, 'ctrl+alt+`'],
      [press('IntlBackslash', '§', { altKey: true }), mac, null],
      [press('Escape', 'Escape'), mac, 'cancel'],
      [press('Escape', 'Escape', { metaKey: true }), mac, 'cmd+esc'],
      [press('Escape', 'Escape', { shiftKey: true }), mac, 'shift+esc'],
      [press('ShiftLeft', 'Shift', { shiftKey: true }), mac, null],
      [press('MetaRight', 'Meta', { metaKey: true }), mac, null],
      [press('OSLeft', 'OS'), mac, null],
      [press('ControlRight', 'Control', { ctrlKey: true }), mac, null],
      [press('NumpadEnter', 'Enter'), mac, 'enter'],
      [press('Space', ' ', { ctrlKey: true }), mac, 'ctrl+space'],
      [press('ArrowUp', 'ArrowUp', { altKey: true }), mac, 'alt+up'],
      [press('PageDown', 'PageDown'), mac, 'pagedown'],
      [press('Semicolon', 'ç'), mac, null],
      [press('BracketRight', ']', { ctrlKey: true }), mac, 'ctrl+]'],
      [press('Quote', 'Dead'), mac, null],
      [press('CapsLock', 'CapsLock'), mac, null]
    ];
    for (const [event, systemKey, expected] of cases) {
      expect(hotkeyFromKeyEvent(event, systemKey), JSON.stringify(event)).toBe(expected);
    }
  });

  // WebKitGTK sends Super's own press and release, but no metaKey on the keys pressed with it.
  it('keeps Super held between its own press and release', () => {
    const superDown = press('MetaLeft', 'Meta');
    const superUp = press('MetaLeft', 'Meta');
    const steps = [
      ['down', superDown, null],
      ['down', press('KeyM', 'm'), 'super+m'],
      ['down', press('KeyK', 'K', { ctrlKey: true, shiftKey: true }), 'ctrl+shift+super+k'],
      ['down', press('Escape', 'Escape'), 'super+esc'],
      ['up', superUp, undefined],
      ['down', press('KeyM', 'm'), 'm'],
      ['down', press('Escape', 'Escape'), 'cancel'],
      // The right-hand key, as the older "OS" code names it.
      ['down', press('OSRight', 'OS'), null],
      ['down', press('F13', 'F13'), 'super+f13'],
      ['up', press('OSRight', 'OS'), undefined],
      // Where the browser does set metaKey, nothing changes.
      ['down', press('KeyM', 'm', { metaKey: true }), 'super+m']
    ];
    const reader = new HotkeyReader('super');
    for (const [kind, event, expected] of steps) {
      const answer = kind === 'down' ? reader.keydown(event) : reader.keyup(event);
      expect(answer, `${kind} ${event.code}`).toBe(expected);
    }
    // Each platform writes its own word for the held system key.
    for (const word of ['cmd', 'win']) {
      const other = new HotkeyReader(word);
      other.keydown(superDown);
      expect(other.keydown(press('KeyM', 'm'))).toBe(`${word}+m`);
    }
  });
});

// Every final-key word the recorder can produce, found by trying a wide range of key codes and
// key values. The program's hotkey parser reads the same list from the shared fixture.
function producedWords() {
  const codes = ['', 'F', 'Fn', 'F123', 'IntlBackslash', 'IntlRo', 'NumpadAdd', 'NumpadDecimal',
    'NumpadMultiply', 'ContextMenu', 'CapsLock', 'Insert', 'PrintScreen', 'Unidentified',
    'Enter', 'NumpadEnter', 'Escape', 'Tab', 'Space', 'Backspace', 'Delete', 'ArrowUp',
    'ArrowDown', 'ArrowLeft', 'ArrowRight', 'Home', 'End', 'PageUp', 'PageDown', 'Minus', 'Equal',
    'BracketLeft', 'BracketRight', 'Semicolon', 'Quote', 'Comma', 'Period', 'Slash', 'Backslash',
    'Backquote'];
  for (let i = 0; i <= 9; i++) codes.push(`Digit${i}`, `Numpad${i}`);
  for (let i = 0; i <= 99; i++) codes.push(`F${i}`);
  for (let c = 65; c <= 90; c++) codes.push(`Key${String.fromCharCode(c)}`);
  const keys = ['Enter', 'Dead', 'Unidentified', '', '€', '😀', 'ab'];
  for (let c = 0; c <= 0xff; c++) keys.push(String.fromCharCode(c));
  const words = new Set();
  for (const code of codes) {
    for (const key of keys) {
      for (const alt of [false, true]) {
        const word = hotkeyKeyName(code, key, alt);
        if (word !== null) words.add(word);
      }
    }
  }
  return [...words].sort();
}

describe('words the program must accept', () => {
  const fixture = JSON.parse(
    readFileSync(new URL('../../../tests/fixtures/hotkey_words.json', import.meta.url), 'utf8')
  );

  it('lists exactly the final keys the recorder produces', () => {
    const words = producedWords();
    expect(words).not.toContain('+');
    expect(words).toEqual([...fixture.keys].sort());
  });

  it('lists the modifiers in the order the recorder writes them', () => {
    const all = { ctrlKey: true, altKey: true, shiftKey: true, metaKey: true };
    expect(Object.keys(fixture.modifiers).sort()).toEqual(['linux', 'macos', 'windows']);
    for (const platform of ['macos', 'linux', 'windows']) {
      const text = hotkeyFromKeyEvent(press('KeyK', 'k', all), platformTexts(platform).systemKey);
      expect(text).toBe([...fixture.modifiers[platform], 'k'].join('+'));
    }
  });
});
