import { describe, expect, it } from 'vitest';
import { readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { hostBinary, useHostPages } from './test-host.js';

let host;
let page;

useHostPages((t) => ({ page, host } = t));

const status = () => page.getByTestId('connection').innerText();

describe.skipIf(!hostBinary)('editor page against the real command dispatcher', () => {
  it('loads the default configuration from the host', async () => {
    await page.goto(host.url);
    // The default configuration has not finished the first-run flow.
    await page.getByTestId('onboarding-view').waitFor({ state: 'attached' });
    await expect.poll(status).toContain('desconectado');
    const config = await page.evaluate(() => window.__FERROWAVE_IPC__.post({ cmd: 'get_config', args: {} }));
    expect(config.ok.setupDone).toBe(false);
    expect(config.ok.pages[0].name).toBe('Inicio');
    const info = await page.evaluate(() => window.__FERROWAVE_IPC__.post({ cmd: 'app_info', args: {} }));
    expect(JSON.stringify(info)).toBe('{"ok":{"version":"1.0.0","firmware":null,"supportedFirmware":1}}');
  });

  it('saves through the page channel and loads the saved configuration again', async () => {
    await page.goto(host.url);
    await page.getByTestId('onboarding-view').waitFor({ state: 'attached' });
    const saved = await page.evaluate(async () => {
      const ipc = window.__FERROWAVE_IPC__;
      const cfg = (await ipc.post({ cmd: 'get_config', args: {} })).ok;
      cfg.setupDone = true;
      cfg.pages[0].name = 'Estúdio';
      const bad = structuredClone(cfg);
      bad.pages[0].keys[2] = { label: 'Longe', action: { type: 'gotoPage', index: 7 } };
      return {
        bad: await ipc.post({ cmd: 'save_config', args: { cfg: bad } }),
        good: await ipc.post({ cmd: 'save_config', args: { cfg } }),
        missing: await ipc.post({ cmd: 'save_config', args: {} }),
        unknown: await ipc.post({ cmd: 'Save_config', args: {} })
      };
    });
    expect(JSON.stringify(saved.bad)).toBe(
      '{"err":{"key":2,"message":"página 8 não existe","page":0,"pot":null}}'
    );
    expect(saved.good).toEqual({ ok: null });
    expect(saved.missing).toEqual({
      err: 'invalid args `cfg` for command `save_config`: command save_config missing required key cfg'
    });
    expect(saved.unknown).toEqual({ err: 'command Save_config not found' });
    const onDisk = JSON.parse(await readFile(join(host.dir, 'config.json'), 'utf8'));
    expect(onDisk.pages[0].name).toBe('Estúdio');

    await page.reload();
    await page.getByRole('button', { name: 'Salvar' }).waitFor();
    expect(await page.getByTestId('onboarding-view').count()).toBe(0);
  });

  it('shows the connection the host emits', async () => {
    await host.invoke('finish_setup');
    await page.goto(host.url);
    await page.getByRole('button', { name: 'Salvar' }).waitFor();
    await expect.poll(status).toContain('desconectado');
    await host.emit('device-status', true);
    await expect.poll(status).not.toContain('desconectado');
    expect(await status()).toContain('conectado');
    await host.emit('firmware', 2);
    await expect.poll(status).toContain('firmware antigo');
    expect(await host.invoke('device_status')).toEqual({ ok: true });
    await host.emit('device-status', false);
    await host.emit('firmware', null);
    await expect.poll(status).toContain('desconectado');
  });

  it('saves a change made in the editor into config.json', async () => {
    await host.invoke('finish_setup');
    await page.goto(host.url);
    await page.getByRole('button', { name: 'Salvar' }).waitFor();
    await page.getByLabel('Nome da página').fill('Estúdio');
    await page.getByRole('button', { name: 'Tecla 3: vazia' }).click();
    await page.getByRole('button', { name: 'Configurar tecla' }).click();
    await page.getByLabel('Rótulo', { exact: true }).fill('Volta');
    await page.getByLabel('Ação').selectOption('gotoPage');
    await page.getByLabel('Página', { exact: true }).selectOption('0');
    await page.getByLabel('Rótulo do pot 1').fill('Vol');
    await page.getByLabel('Alvo do pot 1').selectOption('master');
    await page.getByRole('button', { name: 'Salvar' }).click();
    await expect.poll(() => page.locator('.footer-msg').innerText()).toContain('Salvo');
    const onDisk = JSON.parse(await readFile(join(host.dir, 'config.json'), 'utf8'));
    expect(onDisk.pages[0].name).toBe('Estúdio');
    expect(onDisk.pages[0].keys[2]).toEqual({ label: 'Volta', action: { type: 'gotoPage', index: 0 } });
    expect(onDisk.pages[0].keys[0].label).toBe('Play/Pause');
    expect(onDisk.pots[0]).toEqual({ label: 'Vol', target: { type: 'master' } });
  });

  it('shows the parser\'s rejection of a bad hotkey at its key', async () => {
    await host.invoke('finish_setup');
    await page.goto(host.url);
    await page.getByRole('button', { name: 'Salvar' }).waitFor();
    await page.getByLabel('Ação').selectOption('hotkey');
    await page.getByLabel('Atalho', { exact: true }).fill('ctrl+nokey');
    await page.getByRole('button', { name: 'Salvar' }).click();
    const alert = page.locator('.footer [role=alert]');
    await expect.poll(() => alert.innerText()).toContain('Não salvei: corrija a Tecla 1 (Inicio).');
    expect(await page.locator('.hint.error').innerText()).toBe('Tecla "nokey" desconhecida');
    const onDisk = JSON.parse(await readFile(join(host.dir, 'config.json'), 'utf8'));
    expect(onDisk.pages[0].keys[0].action).toEqual({ type: 'media', key: 'playPause' });
  });

  // The page's policy comes with the page itself, so the host needs no header for it.
  it('lets the page reach only its own origin', async () => {
    await page.goto(host.url);
    await page.getByTestId('onboarding-view').waitFor({ state: 'attached' });
    const tried = await page.evaluate(async () => {
      const blocked = new Promise((resolve) =>
        document.addEventListener('securitypolicyviolation', (e) => resolve([e.effectiveDirective, e.blockedURI]), {
          once: true
        })
      );
      const fetched = await fetch('https://example.com/x').then(
        () => 'fetched',
        () => 'refused'
      );
      return { fetched, blocked: await blocked, own: (await fetch('/_app/version.json')).status };
    });
    expect(tried).toEqual({ fetched: 'refused', blocked: ['connect-src', 'https://example.com/x'], own: 200 });
  });

  it('serves the page files with their types and nothing else', async () => {
    const index = await fetch(host.url);
    expect(index.headers.get('content-type')).toBe('text/html');
    const html = await index.text();
    const script = html.match(/\/_app\/immutable\/[^"]+\.js/)[0];
    const js = await fetch(new URL(script, host.url));
    expect(js.status).toBe(200);
    expect(js.headers.get('content-type')).toBe('text/javascript');
    expect((await fetch(new URL('/nao-existe.js', host.url))).status).toBe(404);
    expect((await fetch(new URL('/index.html', host.url))).status).toBe(200);
  });
});
