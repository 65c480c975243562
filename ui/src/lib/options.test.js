import { describe, expect, it } from 'vitest';
import { defaultAction, errorLine, offeredActionTypes } from './key-actions.js';
import { matchingApps, potTargetFor, potTargetOptions } from './pot-targets.js';

const types = (list) => list.map((t) => t.type);

describe('option lists per platform', () => {
  it('offers the output switch only on windows or when a key already has it', () => {
    const all = ['hotkey', 'text', 'open', 'media', 'script', 'micMute', 'setOutput', 'playSound',
      'stopSounds', 'toggleVirtualMic', 'nextPage', 'prevPage', 'gotoPage'];
    const withoutOutput = all.filter((t) => t !== 'setOutput');
    expect(types(offeredActionTypes(false, 'hotkey'))).toEqual(withoutOutput);
    expect(types(offeredActionTypes(false, undefined))).toEqual(withoutOutput);
    expect(types(offeredActionTypes(false, 'setOutput'))).toEqual(all);
    expect(types(offeredActionTypes(true, 'hotkey'))).toEqual(all);
  });

  it('offers the app volume only on windows or when a pot already has it', () => {
    const cases = [
      [false, 'none', ['none', 'master', 'mic', 'soundboard']],
      [false, 'app', ['none', 'master', 'mic', 'app', 'soundboard']],
      [true, 'mic', ['none', 'master', 'mic', 'app', 'soundboard']]
    ];
    for (const [isWindows, current, expected] of cases) {
      expect(types(potTargetOptions(isWindows, current))).toEqual(expected);
    }
    expect(potTargetOptions(true, 'none').map((t) => t.text)).toEqual([
      'Nenhum', 'Volume geral', 'Volume do mic', 'App', 'Soundboard'
    ]);
    expect(potTargetFor('app')).toEqual({ type: 'app', name: '' });
    expect(potTargetFor('master')).toEqual({ type: 'master' });
  });
});

describe('key panel helpers', () => {
  it('gives each type its default members', () => {
    const cases = [
      ['hotkey', { type: 'hotkey', keys: '' }],
      ['text', { type: 'text', text: '' }],
      ['open', { type: 'open', target: '' }],
      ['media', { type: 'media', key: 'playPause' }],
      ['script', { type: 'script', command: '' }],
      ['gotoPage', { type: 'gotoPage', index: 0 }],
      ['setOutput', { type: 'setOutput', id: '', name: '' }],
      ['playSound', { type: 'playSound', file: '', mode: 'toggle', loop: false, hold: false, volume: 100 }],
      ['nextPage', { type: 'nextPage' }],
      ['prevPage', { type: 'prevPage' }],
      ['micMute', { type: 'micMute' }],
      ['stopSounds', { type: 'stopSounds' }],
      ['toggleVirtualMic', { type: 'toggleVirtualMic' }]
    ];
    for (const [type, action] of cases) expect(defaultAction(type)).toEqual(action);
    // Two calls never share an object.
    expect(defaultAction('playSound')).not.toBe(defaultAction('playSound'));
  });

  it('filters app suggestions by name or label', () => {
    const apps = [
      { name: 'Discord.exe', label: 'Discord' },
      { name: 'spotify.exe', label: null },
      { name: 'chrome.exe', label: 'Meet — Google' }
    ];
    const names = (f) => matchingApps(apps, f).map((a) => a.name);
    expect(names('')).toEqual(['Discord.exe', 'spotify.exe', 'chrome.exe']);
    expect(names('  ')).toEqual(['Discord.exe', 'spotify.exe', 'chrome.exe']);
    expect(names(' DIS ')).toEqual(['Discord.exe']);
    expect(names('google')).toEqual(['chrome.exe']);
    expect(names('.exe')).toHaveLength(3);
    expect(names('zoom')).toEqual([]);
  });

  it('upper-cases the first letter of an error line', () => {
    expect(errorLine('escolha o arquivo de som')).toBe('Escolha o arquivo de som');
    expect(errorLine('página 3 não existe')).toBe('Página 3 não existe');
    expect(errorLine('"foo" não é modificador (cmd, ctrl, alt, shift, win)')).toBe(
      '"foo" não é modificador (cmd, ctrl, alt, shift, win)'
    );
    expect(errorLine('')).toBe('');
  });
});
