import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { aboutRows, isOwnDevice, meetingMicName, micOptions, outsideDriver } from './settings.js';
import { mergeChange, SettingsSaveQueue } from './settings-save.js';
import { AUDIO_RESTART_MS, SettingsPanel, WINDOWS_INSTALLED_TEXT } from './settings-panel.svelte.js';

describe('settings helpers', () => {
  it('lists the microphones: default, a missing saved one, then each input once', () => {
    const texts = (inputs, current) => micOptions(inputs, current).map((o) => `${o.value}=${o.text}`);
    expect(texts(['A', 'B', 'A'], null)).toEqual(['=Padrão do sistema', 'A=A', 'B=B']);
    expect(texts(['A'], 'USB')).toEqual(['=Padrão do sistema', 'USB=USB (desconectado)', 'A=A']);
    expect(texts(['A', 'USB'], 'USB')).toEqual(['=Padrão do sistema', 'A=A', 'USB=USB']);
    expect(texts([], '')).toEqual(['=Padrão do sistema']);
  });

  it('names the recording end of a VB-Cable pair, in any letter case', () => {
    const cases = [
      ['CABLE Input (VB-Audio Virtual Cable)', 'CABLE Output (VB-Audio Virtual Cable)'],
      ['cable input 16ch', 'CABLE Output 16ch'],
      ['ferrowave Mic', 'ferrowave Mic'],
      ['My CABLE Input', 'My CABLE Input'],
      ['CABLE', 'CABLE']
    ];
    for (const [name, shown] of cases) expect(meetingMicName(name)).toBe(shown);
  });

  it('tells our own device and the outside driver of each platform', () => {
    expect(isOwnDevice('FerroWave MIC')).toBe(true);
    expect(isOwnDevice('DriftWell 2ch')).toBe(false);
    expect(isOwnDevice(null)).toBe(false);
    expect(outsideDriver(false)).toMatchObject({ name: 'DriftWell', install: 'Instalar mic virtual' });
    expect(outsideDriver(true)).toMatchObject({ name: 'VB-Cable', install: 'Instalar VB-Cable' });
    expect(outsideDriver(true).url).toMatch(/^https:\/\//);
    expect(outsideDriver(false).url).toMatch(/^https:\/\//);
  });

  it('fills the about card', () => {
    expect(aboutRows('1.0.0', 1, true)).toEqual([
      ['Versão do app', '1.0.0'],
      ['Firmware da placa', '1'],
      ['Placa', 'conectada']
    ]);
    expect(aboutRows('', null, false).map((r) => r[1])).toEqual(['—', '—', 'desconectada']);
  });
});

// A save command whose answers the test gives by hand, in the order it was called.
function fakeSaves() {
  const sent = [];
  return {
    sent,
    send: (settings) => new Promise((resolve, reject) => sent.push({ settings, resolve, reject })),
    settle: async () => {
      for (let i = 0; i < 5; i++) await Promise.resolve();
    }
  };
}

describe('settings saves', () => {
  const initial = () => ({ virtualMic: false, micDevice: null, autostart: false, pages: ['kept'] });

  it('lays only the changed members over the confirmed settings', () => {
    expect(mergeChange(initial(), { micDevice: 'USB' })).toEqual({
      virtualMic: false,
      micDevice: 'USB',
      autostart: false
    });
    expect(mergeChange(initial(), { autostart: true, setupDone: true })).toEqual({
      virtualMic: false,
      micDevice: null,
      autostart: true
    });
  });

  function queueOver(config, saves, log = []) {
    return new SettingsSaveQueue({
      confirmed: () => config,
      send: saves.send,
      saved: (s) => {
        Object.assign(config, s);
        log.push('saved');
      },
      failed: (e) => log.push(`failed ${e}`)
    });
  }

  it('sends one save at a time, each over the answer before it', async () => {
    // Switching the virtual mic on and then choosing a microphone before the first answer
    // must not send the old virtualMic again with the microphone.
    const config = initial();
    const saves = fakeSaves();
    const queue = queueOver(config, saves);
    const done = Promise.all([queue.push({ virtualMic: true }), queue.push({ micDevice: 'USB' })]);
    expect(saves.sent).toHaveLength(1);
    expect(saves.sent[0].settings).toEqual({ virtualMic: true, micDevice: null, autostart: false });
    saves.sent[0].resolve(null);
    await saves.settle();
    expect(saves.sent).toHaveLength(2);
    expect(saves.sent[1].settings).toEqual({ virtualMic: true, micDevice: 'USB', autostart: false });
    saves.sent[1].resolve(null);
    await done;
    expect(config).toEqual({ virtualMic: true, micDevice: 'USB', autostart: false, pages: ['kept'] });
  });

  it('goes on after a rejected save, over the settings that were confirmed', async () => {
    const config = initial();
    const saves = fakeSaves();
    const log = [];
    const queue = queueOver(config, saves, log);
    const done = Promise.all([queue.push({ autostart: true }), queue.push({ virtualMic: true })]);
    saves.sent[0].reject('disco cheio');
    await saves.settle();
    expect(saves.sent[1].settings).toEqual({ virtualMic: true, micDevice: null, autostart: false });
    saves.sent[1].resolve(null);
    await done;
    expect(log).toEqual(['failed disco cheio', 'saved']);
    expect(config.autostart).toBe(false);
    expect(config.virtualMic).toBe(true);
  });

  it('starts again after it has drained', async () => {
    const config = initial();
    const saves = fakeSaves();
    const queue = queueOver(config, saves);
    const first = queue.push({ autostart: true });
    saves.sent[0].resolve(null);
    await first;
    const second = queue.push({ autostart: false });
    expect(saves.sent).toHaveLength(2);
    saves.sent[1].resolve(null);
    await second;
    expect(config.autostart).toBe(false);
  });
});

describe('driver install and removal', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function panelWith(answer, isWindows = false) {
    const calls = [];
    const rescan = vi.fn();
    const invoke = vi.fn(async (cmd) => {
      calls.push(cmd);
      const value = answer(cmd);
      if (value instanceof Error) throw value.message;
      return value;
    });
    return { panel: new SettingsPanel(invoke, () => isWindows, rescan), calls, rescan };
  }

  it('installs, waits for the audio server, then looks again', async () => {
    const { panel, rescan } = panelWith(() => null);
    const done = panel.install();
    expect(panel.installing).toBe(true);
    await vi.advanceTimersByTimeAsync(AUDIO_RESTART_MS - 1);
    expect([panel.installing, rescan.mock.calls.length]).toEqual([true, 0]);
    await vi.advanceTimersByTimeAsync(1);
    await done;
    expect([panel.installing, rescan.mock.calls.length, panel.status]).toEqual([false, 1, '']);
  });

  it('tells Windows users to restart, without the wait', async () => {
    const { panel, rescan } = panelWith(() => null, true);
    await panel.install();
    expect([panel.status, rescan.mock.calls.length]).toEqual([WINDOWS_INSTALLED_TEXT, 1]);
  });

  it('shows a failure but not a cancelled prompt, and does not look again', async () => {
    const cases = [
      ['cancelado', ''],
      ['cp: não existe (1)', 'cp: não existe (1)']
    ];
    for (const [text, status] of cases) {
      const { panel, rescan } = panelWith(() => new Error(text));
      await panel.install();
      expect([panel.status, panel.installing, rescan.mock.calls.length]).toEqual([status, false, 0]);
      panel.removalArmed = true;
      await panel.removeClick();
      expect([panel.status, panel.removing, rescan.mock.calls.length]).toEqual([status, false, 0]);
    }
  });

  it('removes on the second click only', async () => {
    const { panel, calls, rescan } = panelWith(() => null);
    await panel.removeClick();
    expect([panel.removalArmed, calls]).toEqual([true, []]);
    const done = panel.removeClick();
    expect([panel.removalArmed, panel.removing]).toEqual([false, true]);
    await vi.advanceTimersByTimeAsync(AUDIO_RESTART_MS);
    await done;
    expect([calls, panel.removing, rescan.mock.calls.length]).toEqual([['uninstall_virtual_mic'], false, 1]);
  });
});
