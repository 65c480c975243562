import { describe, expect, it, vi } from 'vitest';
import { EditorState } from './editor-state.svelte.js';

// A bridge whose answers the test gives by hand, per call.
function fakeBridge() {
  const calls = [];
  return {
    calls,
    listen: vi.fn(async () => () => {}),
    invoke: vi.fn((cmd, args) => new Promise((resolve, reject) => calls.push({ cmd, args, resolve, reject }))),
    find: (cmd) => calls.filter((c) => c.cmd === cmd)
  };
}

const loaded = (b, overrides = {}) => {
  const state = new EditorState(b);
  state.config = {
    version: 1,
    pages: [{ name: 'Início', keys: Array(12).fill(null) }],
    pots: [],
    virtualMic: false,
    micDevice: null,
    autostart: false,
    setupDone: false,
    ...overrides
  };
  return state;
};

const settle = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve();
};

describe('first-run finish', () => {
  it('shows the editor after the program saved it', async () => {
    const b = fakeBridge();
    const state = loaded(b);
    const done = state.finishSetup();
    expect(state.display).toBe('onboarding');
    b.find('finish_setup')[0].resolve(null);
    await done;
    expect([state.display, state.message, state.dirty]).toEqual(['editor', '', false]);
  });

  it('shows the editor with the reason when the program could not save it', async () => {
    const b = fakeBridge();
    const state = loaded(b);
    state.configError = 'quebrado';
    const done = state.finishSetup();
    b.find('finish_setup')[0].reject({ page: null, key: null, pot: null, message: 'erro ao gravar: disco cheio' });
    await done;
    expect([state.display, state.message, state.dirty]).toEqual([
      'editor',
      'Não salvei: erro ao gravar: disco cheio',
      false
    ]);
    expect(state.configError).toBe('quebrado');
  });
});

describe('settings changes', () => {
  it('does nothing before the configuration is loaded', async () => {
    const b = fakeBridge();
    const state = new EditorState(b);
    await state.saveSettings({ autostart: true });
    expect(b.calls).toEqual([]);
  });

  it('keeps a quick second change from putting the first one back', async () => {
    const b = fakeBridge();
    const state = loaded(b, { setupDone: true });
    state.configError = 'quebrado';
    state.saveSettings({ virtualMic: true });
    state.saveSettings({ micDevice: 'USB' });
    expect(b.find('save_settings')).toHaveLength(1);
    b.find('save_settings')[0].resolve(null);
    await settle();
    expect(state.config.virtualMic).toBe(true);
    expect(state.configError).toBeNull();
    const second = b.find('save_settings')[1];
    expect(second.args).toEqual({ settings: { virtualMic: true, micDevice: 'USB', autostart: false } });
    second.resolve(null);
    await settle();
    expect([state.config.virtualMic, state.config.micDevice]).toEqual([true, 'USB']);
  });

  it('reports a rejected change and keeps the configuration', async () => {
    const b = fakeBridge();
    const state = loaded(b, { setupDone: true });
    state.dirty = true;
    state.message = 'editando';
    const done = state.saveSettings({ autostart: true });
    b.find('save_settings')[0].reject('erro ao gravar: sem espaço');
    await done;
    expect(state.settingsError).toBe('Não salvei: erro ao gravar: sem espaço');
    expect(state.config.autostart).toBe(false);
    expect([state.dirty, state.message]).toEqual([true, 'editando']);
    // The next change clears the error when it is sent.
    state.saveSettings({ autostart: true });
    expect(state.settingsError).toBe('');
  });
});

describe('virtual microphone rescan', () => {
  it('takes the answer and tells the engine only about a found device', async () => {
    const cases = [
      ['ferrowave Mic', ['virtual_mic_device', 'virtual_mic_ready']],
      [null, ['virtual_mic_device']]
    ];
    for (const [answer, commands] of cases) {
      const b = fakeBridge();
      const state = loaded(b);
      state.virtualDevice = 'velho';
      const done = state.rescanVirtualMic();
      expect(state.searching).toBe(true);
      b.find('virtual_mic_device')[0].resolve(answer);
      await done;
      expect([state.virtualDevice, state.searching]).toEqual([answer, false]);
      expect(b.calls.map((c) => c.cmd)).toEqual(commands);
    }
  });

  it('keeps the known device when the search fails', async () => {
    const b = fakeBridge();
    const state = loaded(b);
    state.virtualDevice = 'ferrowave Mic';
    const done = state.rescanVirtualMic();
    b.find('virtual_mic_device')[0].reject('fila fechada');
    await done;
    expect([state.virtualDevice, state.searching]).toEqual(['ferrowave Mic', false]);
  });
});
