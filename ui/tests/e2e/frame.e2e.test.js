import { describe, expect, it } from 'vitest';
import { usePages } from './harness.js';
import { defaultAnswers, installFakeBridge } from './fake-bridge.js';

let server;
let page;

usePages((t) => ({ page, server } = t));

async function open(answers) {
  await page.addInitScript(installFakeBridge, answers);
  await page.goto(server.url);
}

const status = () => page.getByTestId('connection').innerText();

describe('editor frame against a fake host', () => {
  it('subscribes to the three events before sending the five load commands', async () => {
    await open(defaultAnswers());
    await page.getByRole('button', { name: 'Salvar' }).waitFor();
    const calls = await page.evaluate(() => window.__fake.calls);
    expect(calls.slice(0, 9)).toEqual([
      'plugin:event|listen',
      'plugin:event|listen',
      'plugin:event|listen',
      'get_config',
      'config_error',
      'device_status',
      'platform',
      'app_info',
      'virtual_mic_device'
    ]);
    expect(calls).not.toContain('audio_apps');
  });

  it('shows the loading placeholder, then lets an early event beat the answers', async () => {
    const answers = defaultAnswers({ device_status: true });
    answers.__config = answers.get_config;
    answers.get_config = 'hold';
    await open(answers);
    await expect.poll(() => page.getByText('Carregando sua configuração…').isVisible()).toBe(true);
    expect(await status()).toContain('conectando…');
    await page.evaluate(() => {
      window.__fake.emit('firmware', 2);
      window.__fake.emit('device-status', true);
    });
    await page.evaluate(() => window.__fake.release('get_config', { ok: window.__fake.answers.__config }));
    await expect.poll(status).toContain('firmware antigo');
  });

  it('names the connection states as they change', async () => {
    await open(defaultAnswers());
    await expect.poll(status).toContain('desconectado');
    await expect.poll(() => page.getByTestId('disconnected-banner').isVisible()).toBe(true);
    await page.evaluate(() => window.__fake.emit('device-status', true));
    await expect.poll(status).toContain('conectado');
    expect(await page.getByTestId('disconnected-banner').count()).toBe(0);
    await page.evaluate(() => window.__fake.emit('firmware', 2));
    await expect.poll(status).toContain('firmware antigo');
    await page.evaluate(() => {
      window.__fake.emit('device-status', false);
      window.__fake.emit('firmware', null);
    });
    await expect.poll(status).toContain('desconectado');
  });

  it('shows the toast for 3000 ms after a connection', async () => {
    await page.clock.install({ time: 0 });
    await open(defaultAnswers());
    await page.getByRole('button', { name: 'Salvar' }).waitFor();
    // From here on the page's time moves only when the test moves it.
    await page.clock.pauseAt(60000);
    await page.evaluate(() => window.__fake.emit('device-status', true));
    const toast = page.getByTestId('toast');
    await expect.poll(() => toast.isVisible()).toBe(true);
    expect(await toast.innerText()).toContain('Placa conectada');
    await page.clock.runFor(2999);
    expect(await toast.isVisible()).toBe(true);
    await page.clock.runFor(1);
    await expect.poll(() => toast.count()).toBe(0);
  });

  it('shows only the alert when the configuration cannot be loaded', async () => {
    await open(defaultAnswers({ get_config: { err: 'state not managed' } }));
    const alert = page.getByRole('alert');
    await expect.poll(() => alert.innerText()).toContain('state not managed');
    expect(await status()).toContain('desconectado');
    expect(await page.getByRole('button', { name: 'Salvar' }).count()).toBe(0);
  });

  it('shows the invalid-configuration banner and reveals the file', async () => {
    await open(defaultAnswers({ config_error: 'missing field `pots` at line 4 column 1' }));
    const banner = page.getByTestId('invalid-banner');
    await expect.poll(() => banner.innerText()).toContain('A configuração em disco está inválida');
    expect(await banner.innerText()).toContain('(missing field `pots` at line 4 column 1)');
    expect(await banner.innerText()).toContain('config.json.bak');
    await page.getByRole('button', { name: 'Mostrar arquivo' }).click();
    await expect.poll(() => page.evaluate(() => window.__fake.calls)).toContain('reveal_config');
    expect(await page.locator('.footer [role=alert]').count()).toBe(0);
    // A reveal that fails says why in the footer.
    await page.evaluate(() => (window.__fake.answers.reveal_config = { err: 'não foi possível mostrar o arquivo: sem app' }));
    await page.getByRole('button', { name: 'Mostrar arquivo' }).click();
    await expect.poll(() => page.locator('.footer [role=alert]').innerText()).toBe(
      'não foi possível mostrar o arquivo: sem app'
    );
  });

  it('keeps Tab inside the page: past the last control it comes back to the first', async () => {
    await open(defaultAnswers());
    const settings = page.getByRole('button', { name: 'Ajustes' });
    await settings.focus();
    const focused = () =>
      page.evaluate(() => {
        const el = document.activeElement;
        return el === document.body || el === null ? 'nothing' : el.getAttribute('aria-label') ?? el.textContent.trim();
      });
    await page.keyboard.press('Shift+Tab');
    const last = await focused();
    expect(last).not.toBe('nothing');
    expect(last).not.toBe('Ajustes');
    await page.keyboard.press('Tab');
    expect(await focused()).toBe('Ajustes');
    await page.keyboard.press('Shift+Tab');
    expect(await focused()).toBe(last);
  });

  it('keeps the browser from acting on Ctrl+S and Meta+S even with nothing to save', async () => {
    await open(defaultAnswers());
    await page.getByRole('button', { name: 'Salvar' }).waitFor();
    await page.evaluate(() => {
      window.__keys = [];
      window.addEventListener('keydown', (e) => {
        if (e.key === 's') setTimeout(() => window.__keys.push(e.defaultPrevented));
      });
    });
    await page.keyboard.press('Control+s');
    await page.keyboard.press('Meta+s');
    await expect.poll(() => page.evaluate(() => window.__keys)).toEqual([true, true]);
    expect(await page.evaluate(() => window.__fake.calls)).not.toContain('save_config');
  });

  it('opens the settings view and asks for the microphones', async () => {
    await open(defaultAnswers());
    const settings = page.getByRole('button', { name: 'Ajustes' });
    await settings.click();
    await page.getByTestId('settings-view').waitFor();
    expect(await settings.getAttribute('aria-pressed')).toBe('true');
    expect(await page.evaluate(() => window.__fake.calls)).toContain('audio_inputs');
  });

  it('shows the first-run flow with the settings button disabled and no banner', async () => {
    const answers = defaultAnswers();
    answers.get_config.setupDone = false;
    await open(answers);
    await page.getByTestId('onboarding-view').waitFor({ state: 'attached' });
    expect(await page.getByRole('button', { name: 'Ajustes', exact: true }).isDisabled()).toBe(true);
    expect(await page.getByTestId('disconnected-banner').count()).toBe(0);
  });
});
