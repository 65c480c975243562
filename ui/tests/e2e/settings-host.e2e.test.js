import { describe, expect, it } from 'vitest';
import { access, readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { hostBinary, startAudioServer, startHost, useHostPages } from './test-host.js';

let host;
let page;

useHostPages((t) => ({ page, host } = t));

const onDisk = async () => JSON.parse(await readFile(join(host.dir, 'config.json'), 'utf8'));
const entry = () => join(host.dir, 'autostart', 'com.ferrowave.desktop.desktop');
const entryText = () => readFile(entry(), 'utf8').catch(() => null);
const without = (config, ...members) => {
  const rest = { ...config };
  for (const m of members) delete rest[m];
  return rest;
};

describe.skipIf(!hostBinary)('first run and settings against the real command dispatcher', () => {
  it('finishes the first run by itself when the deck greets, and stores it', async () => {
    await page.goto(host.url);
    await page.getByRole('heading', { name: 'Placa não encontrada' }).waitFor();
    expect((await onDisk()).setupDone).toBe(false);
    await host.emit('device-status', true);
    await host.emit('firmware', 1);
    await page.getByRole('button', { name: 'Salvar' }).waitFor();
    await expect.poll(async () => (await onDisk()).setupDone).toBe(true);
  });

  it('changes only the three settings on disk, and the login entry follows', async () => {
    await host.invoke('finish_setup');
    const before = await onDisk();
    expect(before.autostart).toBe(true);
    await page.goto(host.url);
    await page.getByRole('button', { name: 'Ajustes' }).click();
    const autostart = page.getByRole('switch', { name: 'Iniciar com o sistema' });
    await expect.poll(() => autostart.getAttribute('aria-checked')).toBe('true');

    await autostart.click();
    await expect.poll(() => autostart.getAttribute('aria-checked')).toBe('false');
    const off = await onDisk();
    expect(off.autostart).toBe(false);
    expect(without(off, 'autostart')).toEqual(without(before, 'autostart'));
    expect(await entryText()).toBeNull();

    await autostart.click();
    await expect.poll(() => autostart.getAttribute('aria-checked')).toBe('true');
    expect(await onDisk()).toEqual(before);
    expect(await entryText()).toMatch(/^Exec=".*ferrowave-test-host" --autostart$/m);

    // Straight through the page's channel: the three members change, nothing else does.
    const answer = await page.evaluate(() =>
      window.__FERROWAVE_IPC__.post({
        cmd: 'save_settings',
        args: { settings: { virtualMic: true, micDevice: 'Headset USB', autostart: false } }
      })
    );
    expect(answer).toEqual({ ok: null });
    const after = await onDisk();
    expect([after.virtualMic, after.micDevice, after.autostart]).toEqual([true, 'Headset USB', false]);
    expect(without(after, 'virtualMic', 'micDevice', 'autostart')).toEqual(
      without(before, 'virtualMic', 'micDevice', 'autostart')
    );
    await expect(access(entry())).rejects.toThrow();
  });

  it('installs and removes the virtual microphone in the audio server from the settings card', async () => {
    const audio = await startAudioServer();
    const own = await startHost(audio);
    try {
      await own.invoke('finish_setup');
      await page.goto(own.url);
      await page.getByRole('button', { name: 'Ajustes' }).click();
      const install = page.getByRole('button', { name: /^Instalar/ });
      await install.click();
      // The rescan after the install finds the device the server now lists.
      const device = page.getByLabel('Dispositivo virtual');
      await expect.poll(() => device.inputValue().catch(() => null), { timeout: 20000 }).toBe('ferrowave Mic');
      expect(await audio.pactl('list', 'short', 'sources')).toContain('ferrowave_mic_in');

      await page.getByRole('button', { name: 'Remover mic virtual' }).click();
      await page.getByRole('button', { name: 'Confirmar: remover o mic virtual' }).click();
      await install.waitFor({ timeout: 20000 });
      expect(await audio.pactl('list', 'short', 'sources')).not.toContain('ferrowave_mic_in');
      expect(await audio.pactl('list', 'short', 'sinks')).toContain('headphones');
    } finally {
      await own.close();
      await audio.close();
    }
  });
});
