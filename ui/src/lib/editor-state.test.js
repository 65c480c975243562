import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushSync } from 'svelte';
import { EditorState, TOAST_MS } from './editor-state.svelte.js';
import { connectionStatus, chooseDisplay, isSaveShortcut } from './status.js';
import { normalizeIssue, saveErrorText } from './save.js';

// A bridge whose command answers the test resolves by hand.
function fakeBridge() {
  const calls = [];
  const pending = new Map();
  const handlers = new Map();
  const stopped = [];
  return {
    calls,
    stopped,
    handlers,
    listen: vi.fn(async (event, handler) => {
      calls.push(`listen ${event}`);
      handlers.set(event, handler);
      return () => stopped.push(event);
    }),
    invoke: vi.fn((cmd, args) => {
      calls.push(cmd);
      return new Promise((resolve, reject) => pending.set(cmd, { resolve, reject, args }));
    }),
    answer(cmd, value) {
      pending.get(cmd).resolve(value);
    },
    reject(cmd, value) {
      pending.get(cmd).reject(value);
    },
    args(cmd) {
      return pending.get(cmd).args;
    },
    emit(event, payload) {
      handlers.get(event)({ event, payload });
    }
  };
}

const config = (setupDone = true) => ({
  version: 1,
  pages: [{ name: 'Início', keys: Array(12).fill(null) }],
  pots: [{ label: 'A', target: { type: 'none' } }, { label: 'B', target: { type: 'none' } }],
  virtualMic: false,
  micDevice: null,
  autostart: true,
  setupDone
});

const tick = () => new Promise((r) => setTimeout(r, 0));

async function answerLoad(b, overrides = {}) {
  const answers = {
    get_config: config(),
    config_error: null,
    device_status: false,
    platform: 'macos',
    app_info: { version: '1.0.0', firmware: null, supportedFirmware: 1 },
    ...overrides
  };
  for (const [cmd, value] of Object.entries(answers)) b.answer(cmd, value);
  await tick();
}

async function startLoad() {
  const b = fakeBridge();
  const state = new EditorState(b);
  const load = state.initialLoad();
  await tick();
  return { b, state, load };
}

describe('initial load', () => {
  it('subscribes before it asks, then asks for the five answers at once', async () => {
    const { b } = await startLoad();
    expect(b.calls).toEqual([
      'listen device-status',
      'listen sound-progress',
      'listen firmware',
      'get_config',
      'config_error',
      'device_status',
      'platform',
      'app_info'
    ]);
  });

  it('applies the answers, then asks for the virtual microphone without waiting', async () => {
    const { b, state, load } = await startLoad();
    await answerLoad(b, {
      config_error: 'quebrado',
      device_status: true,
      app_info: { version: '1.0.0', firmware: 1, supportedFirmware: 1 }
    });
    await load;
    expect(state.config).not.toBeNull();
    expect(state.configError).toBe('quebrado');
    expect(state.version).toBe('1.0.0');
    expect(state.connected).toBe(true);
    expect(state.firmware).toBe(1);
    expect(state.isWindows).toBe(false);
    expect(b.calls).not.toContain('audio_apps');
    expect(b.calls.at(-1)).toBe('virtual_mic_device');
    b.answer('virtual_mic_device', 'ferrowave Mic');
    await tick();
    expect(state.virtualDevice).toBe('ferrowave Mic');
  });

  it('lets events that arrive during the load win over the answers', async () => {
    const { b, state, load } = await startLoad();
    b.emit('firmware', 1);
    b.emit('device-status', false);
    await answerLoad(b, {
      device_status: true,
      app_info: { version: '1.0.0', firmware: null, supportedFirmware: 1 }
    });
    await load;
    expect(state.firmware).toBe(1);
    expect(state.connected).toBe(false);
    expect(state.toastVisible).toBe(false);
  });

  it('loads the windows-only lists on windows', async () => {
    const { b, state, load } = await startLoad();
    await answerLoad(b, { platform: 'windows' });
    expect(b.calls.slice(-2)).toEqual(['audio_apps', 'audio_outputs']);
    b.answer('audio_apps', [{ name: 'x', label: null }]);
    b.answer('audio_outputs', [{ id: '1', name: 'Fones' }]);
    await load;
    expect(state.apps).toEqual([{ name: 'x', label: null }]);
    expect(state.outputs).toEqual([{ id: '1', name: 'Fones' }]);
  });

  // Linux behaves as macOS and only speaks differently.
  it('takes the texts of the platform and leaves the windows-only lists to windows', async () => {
    for (const [platform, badge, systemKey] of [
      ['macos', '⌘S', 'cmd'],
      ['linux', 'Ctrl+S', 'super'],
      ['windows', 'Ctrl+S', 'win']
    ]) {
      const { b, state } = await startLoad();
      expect(state.texts.saveBadge).toBe('⌘S');
      await answerLoad(b, { platform });
      expect(state.isWindows, platform).toBe(platform === 'windows');
      expect(state.texts.saveBadge, platform).toBe(badge);
      expect(state.texts.systemKey, platform).toBe(systemKey);
      expect(b.calls.includes('audio_apps'), platform).toBe(platform === 'windows');
    }
  });

  it('stops at the first failure with the error as the message', async () => {
    const { b, state, load } = await startLoad();
    b.reject('get_config', 'sem estado');
    await load;
    expect(state.message).toBe('sem estado');
    expect(state.config).toBeNull();
    expect(state.display).toBe('error');
    expect(b.calls).not.toContain('virtual_mic_device');
  });

  it('ignores a failing virtual microphone query', async () => {
    const { b, state, load } = await startLoad();
    await answerLoad(b);
    await load;
    b.reject('virtual_mic_device', 'x');
    await tick();
    expect(state.virtualDevice).toBeNull();
    expect(state.message).toBe('');
  });
});

describe('live events', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('shows the toast once per connection, for 3000 ms from the last one', () => {
    const state = new EditorState(fakeBridge());
    state.onDeviceStatus(true);
    expect(state.toastVisible).toBe(false); // nothing loaded yet
    state.config = config();
    state.connected = false;
    state.onDeviceStatus(true);
    expect(state.toastVisible).toBe(true);
    vi.advanceTimersByTime(2000);
    state.onDeviceStatus(true); // already connected: no new toast
    state.onDeviceStatus(false);
    state.onDeviceStatus(true);
    vi.advanceTimersByTime(TOAST_MS - 1);
    expect(state.toastVisible).toBe(true);
    vi.advanceTimersByTime(1);
    expect(state.toastVisible).toBe(false);
  });

  it('replaces the whole progress map, and empties it with an empty list', () => {
    const state = new EditorState(fakeBridge());
    state.onProgress([{ page: 0, key: 3, progress: 0.5 }, { page: 1, key: 0, progress: 0.25 }]);
    expect(state.progress).toEqual({ '0:3': 0.5, '1:0': 0.25 });
    state.onProgress([]);
    expect(state.progress).toEqual({});
  });

  it('stops its listeners and the toast timer when destroyed', async () => {
    vi.useRealTimers();
    const { b, state, load } = await startLoad();
    await answerLoad(b);
    await load;
    state.destroy();
    expect(b.stopped).toEqual(['device-status', 'sound-progress', 'firmware']);
  });
});

describe('frame helpers', () => {
  it('names the connection status', () => {
    const cases = [
      [false, null, 1, { text: 'desconectado', busy: false, on: false }],
      [false, 2, 1, { text: 'desconectado', busy: false, on: false }],
      [true, null, 1, { text: 'conectado', busy: false, on: true }],
      [true, 1, 1, { text: 'conectado', busy: false, on: true }],
      [true, 2, 1, { text: 'firmware antigo', busy: true, on: false }]
    ];
    for (const [connected, firmware, supported, expected] of cases) {
      expect(connectionStatus(connected, firmware, supported)).toEqual(expected);
    }
  });

  it('chooses the display in the order of its tests', () => {
    expect(chooseDisplay(null, 'falhou', 'editor')).toBe('error');
    expect(chooseDisplay(null, '', 'settings')).toBe('loading');
    expect(chooseDisplay(config(false), 'x', 'settings')).toBe('onboarding');
    expect(chooseDisplay(config(), '', 'settings')).toBe('settings');
    expect(chooseDisplay(config(), '', 'editor')).toBe('editor');
  });

  it('recognises the save shortcut with either modifier', () => {
    expect(isSaveShortcut({ metaKey: true, key: 's' })).toBe(true);
    expect(isSaveShortcut({ ctrlKey: true, key: 'S' })).toBe(true);
    expect(isSaveShortcut({ key: 's' })).toBe(false);
    expect(isSaveShortcut({ ctrlKey: true, key: 'a' })).toBe(false);
  });
});

describe('save shortcut and save', () => {
  function loaded(b) {
    const state = new EditorState(b);
    state.config = config();
    state.dirty = true;
    return state;
  }

  it('always cancels the default action, and saves only dirty editor edits', () => {
    const b = fakeBridge();
    const state = loaded(b);
    const cases = [
      { dirty: false, view: 'editor', setupDone: true, saves: false },
      { dirty: true, view: 'settings', setupDone: true, saves: false },
      { dirty: true, view: 'editor', setupDone: false, saves: false },
      { dirty: true, view: 'editor', setupDone: true, saves: true }
    ];
    for (const c of cases) {
      b.calls.length = 0;
      state.config = config(c.setupDone);
      state.dirty = c.dirty;
      state.view = c.view;
      const event = { ctrlKey: true, key: 's', preventDefault: vi.fn() };
      state.onSaveShortcut(event);
      expect(event.preventDefault).toHaveBeenCalledOnce();
      expect(b.calls.includes('save_config')).toBe(c.saves);
    }
  });

  it('accepts a success for the saved snapshot only', async () => {
    const b = fakeBridge();
    const state = loaded(b);
    state.configError = 'velho';
    const save = state.saveEdits();
    expect(b.args('save_config').cfg).toEqual(config());
    b.answer('save_config', null);
    await save;
    expect([state.dirty, state.configError, state.savedText, state.message]).toEqual([false, null, 'Salvo', '']);

    state.dirty = true;
    const stale = state.saveEdits();
    state.config = { ...state.config, version: 2 };
    b.answer('save_config', null);
    await stale;
    expect(state.dirty).toBe(true);
  });

  it('shows a rejected save at its key', async () => {
    const b = fakeBridge();
    const state = loaded(b);
    const save = state.saveEdits();
    b.reject('save_config', { page: 0, key: 4, pot: null, message: 'rótulo vazio' });
    await save;
    expect(state.message).toBe('Não salvei: corrija a Tecla 5 (Início).');
    expect([state.pageIndex, state.keyIndex, state.dirty]).toEqual([0, 4, true]);
  });
});

describe('editing', () => {
  function loaded(b = fakeBridge()) {
    const state = new EditorState(b);
    state.config = config();
    return state;
  }

  it('commits every edit as a new object, marking it unsaved and clearing the footer', () => {
    const state = loaded();
    state.message = 'Não salvei: x';
    state.savedText = 'Salvo';
    state.issue = { page: 0, key: 1, pot: null, message: 'x' };
    const before = state.config;
    state.renamePage('Jogo');
    expect(state.config).not.toBe(before);
    expect(state.config.pages[0].name).toBe('Jogo');
    expect([state.dirty, state.message, state.savedText, state.issue]).toEqual([true, '', '', null]);
  });

  it('adds pages, then arms and confirms a delete', () => {
    const state = loaded();
    state.keyIndex = 5;
    state.addPage();
    state.addPage();
    expect(state.config.pages.map((p) => p.name)).toEqual(['Início', 'Pagina 2', 'Pagina 3']);
    expect([state.pageIndex, state.keyIndex]).toEqual([2, 5]);
    state.deletePageClicked();
    expect(state.confirmDelete).toBe(true);
    state.addPage(); // stays armed, now for the new page
    expect([state.confirmDelete, state.pageIndex]).toEqual([true, 3]);
    state.deletePageClicked();
    expect(state.config.pages).toHaveLength(3);
    expect([state.confirmDelete, state.pageIndex]).toEqual([false, 2]);
    state.selectPage(0);
    state.deletePageClicked();
    state.deletePageClicked();
    expect(state.config.pages.map((p) => p.name)).toEqual(['Pagina 2', 'Pagina 3']);
    expect(state.pageIndex).toBe(0);
    state.deletePageClicked();
    state.selectPage(1);
    expect(state.confirmDelete).toBe(false);
  });

  it('edits the selected key and the potentiometers', () => {
    const state = loaded();
    state.pageIndex = 0;
    state.keyIndex = 7;
    state.setKeySlot({ label: 'Mudo', action: { type: 'micMute' } });
    expect(state.config.pages[0].keys[7]).toEqual({ label: 'Mudo', action: { type: 'micMute' } });
    state.setPotLabel(1, 'Mic');
    state.choosePotTarget(1, 'app');
    expect(state.config.pots[1]).toEqual({ label: 'Mic', target: { type: 'app', name: '' } });
    state.choosePotTarget(0, 'soundboard');
    expect(state.config.pots[0].target).toEqual({ type: 'soundboard' });
  });

  it('asks for the playing apps at every focus and ignores a failure', async () => {
    const b = fakeBridge();
    const state = loaded(b);
    state.apps = [{ name: 'velho.exe', label: null }];
    state.focusAppField(1);
    expect([state.suggestPot, state.appFilter]).toEqual([1, '']);
    b.reject('audio_apps', 'falhou');
    await tick();
    expect(state.apps).toEqual([{ name: 'velho.exe', label: null }]);
    state.typeAppName(1, 'Disc');
    expect([state.appFilter, state.config.pots[1].target]).toEqual(['Disc', { type: 'app', name: 'Disc' }]);
    state.focusAppField(1);
    b.answer('audio_apps', [{ name: 'Discord.exe', label: 'Discord' }]);
    await tick();
    expect(state.apps).toEqual([{ name: 'Discord.exe', label: 'Discord' }]);
    state.pickApp(1, 'Discord.exe');
    expect([state.suggestPot, state.config.pots[1].target.name]).toEqual([null, 'Discord.exe']);
  });

  it('sends a deep copy of the snapshot, numbers as numbers', async () => {
    const b = fakeBridge();
    const state = loaded(b);
    state.setKeySlot({ label: 'Ir', action: { type: 'gotoPage', index: 0 } });
    const save = state.saveEdits();
    const sent = b.args('save_config').cfg;
    expect(sent).not.toBe(state.config);
    expect(JSON.stringify(sent)).toContain('"index":0');
    b.answer('save_config', null);
    await save;
  });

  it('clears the stale invalid-file banner when an ignored answer was a success', async () => {
    const b = fakeBridge();
    const state = loaded(b);
    state.configError = 'arquivo quebrado';
    state.dirty = true;
    const save = state.saveEdits();
    state.renamePage('Mudou');
    b.answer('save_config', null);
    await save;
    expect([state.configError, state.dirty, state.savedText, state.message]).toEqual([null, true, '', '']);

    state.configError = 'outro';
    const failed = state.saveEdits();
    state.renamePage('De novo');
    b.reject('save_config', { page: 0, key: 0, pot: null, message: 'x' });
    await failed;
    expect([state.configError, state.issue, state.message]).toEqual(['outro', null, '']);
  });

  it('shows only "Salvo" after a failed save and an unchanged second save', async () => {
    const b = fakeBridge();
    const state = loaded(b);
    state.dirty = true;
    state.confirmDelete = true;
    const first = state.saveEdits();
    b.reject('save_config', { page: 0, key: 2, pot: null, message: 'escolha o arquivo de som' });
    await first;
    expect([state.keyIndex, state.confirmDelete, state.issue.key]).toEqual([2, false, 2]);
    const second = state.saveEdits();
    b.answer('save_config', null);
    await second;
    expect([state.message, state.issue, state.savedText, state.dirty]).toEqual(['', null, 'Salvo', false]);
  });

  it('swallows a failing unsubscribe when destroyed', async () => {
    const b = fakeBridge();
    b.listen = vi.fn(async () => () => Promise.reject('janela fechada'));
    const state = new EditorState(b);
    const load = state.initialLoad();
    await tick();
    await answerLoad(b);
    await load;
    state.destroy();
    await tick();
  });
});

describe('rejected saves', () => {
  it('normalises any rejection and words it', () => {
    const cases = [
      ['texto', ['Início'], 'Não salvei: texto'],
      [{ page: 1, key: 0, message: 'x' }, ['A', ''], 'Não salvei: corrija a Tecla 1 (Página 2).'],
      [{ page: null, key: null, pot: 1, message: 'rótulo' }, [], 'Não salvei: corrija o Pot 2 (rótulo).'],
      [{ page: 0 }, ['A'], 'Não salvei: {"page":0}']
    ];
    for (const [error, names, text] of cases) {
      expect(saveErrorText(normalizeIssue(error), names)).toBe(text);
    }
  });
});

// flushSync keeps svelte's effect queue empty between tests.
afterEach(() => flushSync());
