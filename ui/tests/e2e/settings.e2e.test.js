import { describe, expect, it } from 'vitest';
import { usePages } from './harness.js';
import { defaultAnswers, installFakeBridge } from './fake-bridge.js';

let server;
let page;

usePages((t) => ({ page, server } = t));

async function openSettings(answers, { clock = false } = {}) {
  if (clock) await page.clock.install({ time: 0 });
  await page.addInitScript(installFakeBridge, answers);
  await page.goto(server.url);
  await page.getByRole('button', { name: 'Ajustes' }).click();
  await page.getByRole('heading', { name: 'Ajustes' }).waitFor();
  if (clock) await page.clock.pauseAt(60000);
}

const answer = (cmd, value) => page.evaluate(([c, v]) => (window.__fake.answers[c] = v), [cmd, value]);
const sent = (cmd) =>
  page.evaluate((c) => window.__fake.sent.filter((x) => x.cmd === c).map((x) => x.args), cmd);
const button = (name) => page.getByRole('button', { name });
const virtualSwitch = () => page.getByRole('switch', { name: 'Mic virtual' });
const autostartSwitch = () => page.getByRole('switch', { name: 'Iniciar com o sistema' });
const micSelect = () => page.getByLabel('Seu microfone');

describe('settings view against a fake host', () => {
  it('installs the driver, waits for the audio server and finds the device', async () => {
    await openSettings(defaultAnswers(), { clock: true });
    expect(await page.getByRole('alert').innerText()).toContain('Não encontrei o mic virtual.');
    expect(await virtualSwitch().isDisabled()).toBe(true);

    await button('Instalar mic virtual').click();
    await expect.poll(() => sent('install_virtual_mic')).toHaveLength(1);
    const installing = button('Instalando…');
    await installing.waitFor();
    expect(await installing.isDisabled()).toBe(true);
    expect(await button('Procurar de novo').isDisabled()).toBe(true);
    await answer('virtual_mic_device', 'ferrowave Mic');
    await page.clock.runFor(2499);
    expect(await installing.isVisible()).toBe(true);
    expect(await sent('virtual_mic_device')).toHaveLength(1);

    await page.clock.runFor(1);
    const flow = page.getByRole('img', { name: 'Seu mic mais os sons vão para ferrowave Mic, que a reunião usa como microfone' });
    await flow.waitFor();
    expect(await sent('virtual_mic_device')).toHaveLength(2);
    await expect.poll(() => sent('virtual_mic_ready')).toHaveLength(1);
    expect(await page.getByLabel('Dispositivo virtual').inputValue()).toBe('ferrowave Mic');
    expect(await virtualSwitch().isDisabled()).toBe(false);
    expect(await button('Remover mic virtual').isVisible()).toBe(true);
  });

  it('shows nothing for a cancelled prompt, and the error of a failed install', async () => {
    await openSettings(defaultAnswers({ install_virtual_mic: { err: 'cancelado' } }));
    await button('Instalar mic virtual').click();
    await expect.poll(() => sent('install_virtual_mic')).toHaveLength(1);
    await expect.poll(() => button('Instalar mic virtual').isDisabled()).toBe(false);
    expect(await page.getByTestId('install-status').count()).toBe(0);

    await answer('install_virtual_mic', { err: 'execution error: cp: sem acesso (1)' });
    await button('Instalar mic virtual').click();
    await expect.poll(() => page.getByRole('status').filter({ hasText: 'cp:' }).count()).toBe(1);
    expect(await page.getByTestId('install-status').innerText()).toBe('execution error: cp: sem acesso (1)');
    expect(await sent('virtual_mic_device')).toHaveLength(1);
  });

  it('removes our own driver on the second click, then finds no device', async () => {
    await openSettings(defaultAnswers({ virtual_mic_device: 'ferrowave Mic' }), { clock: true });
    await button('Remover mic virtual').click();
    await button('Confirmar: remover o mic virtual').waitFor();
    expect(await sent('uninstall_virtual_mic')).toHaveLength(0);

    await answer('virtual_mic_device', null);
    await button('Confirmar: remover o mic virtual').click();
    await button('Removendo…').waitFor();
    expect(await button('Removendo…').isDisabled()).toBe(true);
    expect(await sent('uninstall_virtual_mic')).toHaveLength(1);
    await page.clock.runFor(2500);
    await page.getByText('Não encontrei o mic virtual.').waitFor();
    expect(await sent('virtual_mic_ready')).toHaveLength(0);
  });

  it('puts a rejected change back on its control and says why', async () => {
    await openSettings(
      defaultAnswers({
        virtual_mic_device: 'ferrowave Mic',
        audio_inputs: ['Microfone interno', 'USB'],
        save_settings: { err: 'erro ao gravar: sem espaço' }
      })
    );
    await autostartSwitch().click();
    const error = page.getByRole('alert');
    await expect.poll(() => error.innerText()).toContain('Não salvei: erro ao gravar: sem espaço');
    expect(await autostartSwitch().getAttribute('aria-checked')).toBe('true');

    await micSelect().selectOption('USB');
    await expect.poll(() => sent('save_settings')).toHaveLength(2);
    await expect.poll(() => micSelect().inputValue()).toBe('');

    await answer('save_settings', null);
    await autostartSwitch().click();
    await expect.poll(() => autostartSwitch().getAttribute('aria-checked')).toBe('false');
    expect(await error.count()).toBe(0);
    expect((await sent('save_settings')).at(-1)).toEqual({
      settings: { virtualMic: false, micDevice: null, autostart: false }
    });
  });

  it('sends a second change only after the first answer, over the first one', async () => {
    await openSettings(
      defaultAnswers({ virtual_mic_device: 'ferrowave Mic', audio_inputs: ['USB'], save_settings: 'hold' })
    );
    await virtualSwitch().click();
    await micSelect().selectOption('USB');
    await expect.poll(() => sent('save_settings')).toHaveLength(1);
    await page.evaluate(() => window.__fake.release('save_settings', { ok: null }));
    await expect.poll(() => sent('save_settings')).toHaveLength(2);
    await page.evaluate(() => window.__fake.release('save_settings', { ok: null }));
    expect((await sent('save_settings'))[1]).toEqual({
      settings: { virtualMic: true, micDevice: 'USB', autostart: true }
    });
    await expect.poll(() => micSelect().inputValue()).toBe('USB');
    expect(await virtualSwitch().getAttribute('aria-checked')).toBe('true');
  });

  it('offers a saved microphone that is unplugged, and the outside driver on Windows', async () => {
    const answers = defaultAnswers({
      platform: 'windows',
      virtual_mic_device: 'CABLE Input (VB-Audio Virtual Cable)',
      audio_inputs: ['Microfone interno', 'Microfone interno']
    });
    answers.get_config.micDevice = 'Headset USB';
    answers.get_config.virtualMic = true;
    await openSettings(answers);
    const options = await micSelect().locator('option').allInnerTexts();
    expect(options).toEqual(['Padrão do sistema', 'Headset USB (desconectado)', 'Microfone interno']);
    expect(await micSelect().inputValue()).toBe('Headset USB');
    expect(await page.getByText('CABLE Output (VB-Audio Virtual Cable)').isVisible()).toBe(true);
    await button('Site do VB-Cable').click();
    await expect.poll(() => sent('plugin:opener|open_url')).toHaveLength(1);
    expect((await sent('plugin:opener|open_url'))[0].url).toMatch(/^https:\/\//);
  });

  it('tells that the virtual mic on Linux needs no password', async () => {
    await openSettings(defaultAnswers({ platform: 'linux' }));
    const banner = await page.getByRole('alert').innerText();
    expect(banner).toContain('Não encontrei o mic virtual.');
    expect(banner).toContain('não pede senha');
    expect(banner).not.toContain('Mac');
    expect(await button('Instalar mic virtual').isEnabled()).toBe(true);
  });

  it('can switch the virtual mic off while no device is found', async () => {
    const answers = defaultAnswers();
    answers.get_config.virtualMic = true;
    await openSettings(answers);
    expect(await virtualSwitch().isDisabled()).toBe(false);
    await virtualSwitch().click();
    await expect.poll(() => virtualSwitch().getAttribute('aria-checked')).toBe('false');
    expect(await virtualSwitch().isDisabled()).toBe(true);
  });

  it('shows the version and the deck as they change, and leads back to the editor', async () => {
    await openSettings(defaultAnswers());
    const about = () => page.locator('dl').innerText();
    await expect.poll(about).toMatch(/Versão do app\s+1\.0\.0\s+Firmware da placa\s+—\s+Placa\s+desconectada/);
    await page.evaluate(() => {
      window.__fake.emit('device-status', true);
      window.__fake.emit('firmware', 1);
    });
    await expect.poll(about).toMatch(/Firmware da placa\s+1\s+Placa\s+conectada/);
    await button('Editor').click();
    await button('Salvar').waitFor();
  });
});
