import { describe, expect, it } from 'vitest';
import { useCheckedPages } from './harness.js';
import { defaultAnswers, installFakeBridge } from './fake-bridge.js';

let server;
let page;

useCheckedPages((t) => ({ page, server } = t), { viewport: { width: 860, height: 640 } });

const linux = (overrides = {}) => defaultAnswers({ platform: 'linux', ...overrides });

async function open(answers) {
  await page.addInitScript(installFakeBridge, answers);
  await page.goto(server.url);
}

const answer = (cmd, value) => page.evaluate(([c, v]) => (window.__fake.answers[c] = v), [cmd, value]);
const sent = (cmd) => page.evaluate((c) => window.__fake.calls.filter((x) => x === c).length, cmd);
const button = (name) => page.getByRole('button', { name, exact: true });
const heading = (name) => page.getByRole('heading', { name });

// Everything the page shows or names at this moment: its text, the options of its selects and
// the names, titles and placeholders of its elements.
const shownWords = () =>
  page.evaluate(() => {
    const parts = [document.body.innerText];
    for (const el of document.querySelectorAll('*')) {
      for (const name of ['aria-label', 'title', 'placeholder', 'alt']) parts.push(el.getAttribute(name) ?? '');
      if (el instanceof HTMLOptionElement) parts.push(el.text);
      if (el instanceof HTMLInputElement) parts.push(el.value);
    }
    return parts.join('\n');
  });

// Names of other systems' drivers, sites and keys.
const FOREIGN = /DriftWell|VB-Cable|⌘|Mac/;

describe('the page on Linux', () => {
  it('names no other system in any view or state', async () => {
    const seen = [];
    const look = async (state) => seen.push([state, await shownWords()]);

    // Loading, before the platform is known.
    const answers = linux({ accessibility_trusted: false });
    answers.get_config.setupDone = false;
    answers.__config = answers.get_config;
    answers.get_config = 'hold';
    await open(answers);
    await page.getByText('Carregando sua configuração…').waitFor();
    await look('loading');
    await page.evaluate(() => window.__fake.release('get_config', { ok: window.__fake.answers.__config }));

    // The first-run flow, each of its steps.
    await heading('Deixe o ferrowave apertar teclas').waitFor();
    await look('permission');
    await answer('accessibility_trusted', true);
    await heading('Permissão concedida').waitFor();
    await look('permission granted');
    await button('Continuar').click();
    await heading('Placa não encontrada').waitFor();
    await look('no deck');
    await page.evaluate(() => {
      window.__fake.emit('device-status', true);
      window.__fake.emit('firmware', 2);
    });
    await heading('Atualize o firmware').waitFor();
    await look('old firmware');
    await button('Continuar sem atualizar').click();

    // The key panel with every action type.
    await page.getByRole('button', { name: 'Tecla 1: vazia' }).click();
    await button('Configurar tecla').click();
    const types = page.getByLabel('Ação', { exact: true });
    for (const type of await types.locator('option').evaluateAll((os) => os.map((o) => o.value))) {
      await types.selectOption(type);
      await look(`key ${type}`);
    }
    await types.selectOption('hotkey');
    await button('Gravar').click();
    await look('recording');
    await page.keyboard.press('Escape');

    // The settings view without a device, installing and failing.
    await answer('install_virtual_mic', 'hold');
    await button('Ajustes').click();
    await heading('Ajustes').waitFor();
    await look('settings, no device');
    await button('Instalar mic virtual').click();
    await button('Instalando…').waitFor();
    await look('installing');
    await page.evaluate(() => window.__fake.release('install_virtual_mic', { err: 'o servidor de áudio recusou' }));
    await page.getByTestId('install-status').waitFor();
    await look('install failed');

    for (const [state, words] of seen) expect(words.match(FOREIGN), state).toBeNull();
    // The texts meant for Linux were there.
    expect(new Map(seen).get('key toggleVirtualMic')).toContain('Sem o mic virtual do ferrowave (instale em Ajustes)');
  });

  // A device named like another system's loopback driver or virtual cable is still only a device.
  it.each(['ferrowave Mic', 'DriftWell Loopback 2ch', 'CABLE Input (VB-Audio Virtual Cable)'])(
    'names no other system beside the device %s',
    async (device) => {
      await open(linux({ virtual_mic_device: device }));
      await button('Ajustes').click();
      await expect.poll(() => page.getByLabel('Dispositivo virtual').inputValue()).toBe(device);
      // The device's own name aside.
      const words = (await shownWords()).replaceAll(device, '');
      expect(words.match(FOREIGN)).toBeNull();
      expect(words).toContain('seu mic só fica em uso enquanto algum app grava do mic virtual');
      if (device === 'ferrowave Mic') {
        await button('Remover mic virtual').click();
        expect((await shownWords()).match(FOREIGN)).toBeNull();
      } else {
        // In the place of another driver's site, the program's own virtual microphone.
        expect(words).toContain('O mic virtual do ferrowave não está instalado');
        await button('Instalar mic virtual').click();
        await expect.poll(() => sent('install_virtual_mic')).toBe(1);
        expect(await sent('plugin:opener|open_url')).toBe(0);
      }
    }
  );
});
