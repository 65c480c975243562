import { describe, expect, it } from 'vitest';
import { usePages } from './harness.js';
import { defaultAnswers, installFakeBridge } from './fake-bridge.js';

let server;
let page;

usePages((t) => ({ page, server } = t));

function firstRun(overrides = {}) {
  const answers = defaultAnswers(overrides);
  answers.get_config.setupDone = false;
  return answers;
}

async function open(answers, { clock = false } = {}) {
  if (clock) await page.clock.install({ time: 0 });
  await page.addInitScript(installFakeBridge, answers);
  await page.goto(server.url);
}

const sent = (cmd) => page.evaluate((c) => window.__fake.calls.filter((x) => x === c).length, cmd);
const emit = (event, payload) => page.evaluate(([e, p]) => window.__fake.emit(e, p), [event, payload]);
const heading = (name) => page.getByRole('heading', { name, level: 2 });
const focused = () => page.evaluate(() => document.activeElement?.textContent.trim());
// Each pill as "text:mark", the mark being done, current or plain.
const pills = () =>
  page.evaluate(() =>
    Array.from(document.querySelectorAll('[aria-label="Primeiros passos"] li')).map((li) => {
      const mark = li.classList.contains('done') ? 'done' : li.getAttribute('aria-current') === 'step' ? 'current' : 'plain';
      return `${li.textContent.trim()}:${mark}`;
    })
  );
const editorShown = () => page.getByRole('button', { name: 'Salvar' }).isVisible();

describe('first-run flow against a fake host', () => {
  it('waits for the permission by polling every second, then goes on to the deck', async () => {
    await open(firstRun({ accessibility_trusted: false }), { clock: true });
    await heading('Libere o ferrowave na Acessibilidade').waitFor();
    await page.clock.pauseAt(60000);
    await expect.poll(focused).toBe('Libere o ferrowave na Acessibilidade');
    expect(await pills()).toEqual(['1 · Acessibilidade:current', '2 · Placa:plain', '3 · Pronto:plain']);
    expect(await page.getByTestId('drawn-app-row').innerText()).toContain('ligue aqui →');
    expect(await page.getByText('Esperando a permissão…').isVisible()).toBe(true);

    await page.getByRole('button', { name: 'Abrir Ajustes' }).click();
    await expect.poll(() => sent('request_accessibility')).toBe(1);

    const before = await sent('accessibility_trusted');
    await page.clock.runFor(1000);
    await expect.poll(() => sent('accessibility_trusted')).toBe(before + 1);
    await page.clock.runFor(1000);
    await expect.poll(() => sent('accessibility_trusted')).toBe(before + 2);

    // The user switches the permission on in the system settings.
    await page.evaluate(() => (window.__fake.answers.accessibility_trusted = true));
    await page.clock.runFor(1000);
    await heading('Permissão concedida').waitFor();
    await expect.poll(focused).toBe('Permissão concedida');
    expect(await pills()).toEqual(['1 · Acessibilidade:done', '2 · Placa:plain', '3 · Pronto:plain']);
    expect(await page.getByTestId('drawn-switch').getAttribute('class')).toContain('on');
    const polls = await sent('accessibility_trusted');
    await page.clock.runFor(5000);
    expect(await sent('accessibility_trusted')).toBe(polls);

    await page.getByRole('button', { name: 'Continuar' }).click();
    await heading('Placa não encontrada').waitFor();
    await expect.poll(focused).toBe('Placa não encontrada');
    expect(await pills()).toEqual(['1 · Acessibilidade:done', '2 · Placa:current', '3 · Pronto:plain']);
    expect(await page.getByRole('img').getAttribute('aria-label')).toBe(
      'Aparelho com o OLED mostrando aguardando app e o cabo sem conexão'
    );
  });

  it('opens on the permission step when the first check fails, and its polling recovers', async () => {
    await open(firstRun({ accessibility_trusted: { err: 'falhou' } }));
    await heading('Libere o ferrowave na Acessibilidade').waitFor();
    await page.evaluate(() => (window.__fake.answers.accessibility_trusted = true));
    await heading('Permissão concedida').waitFor({ timeout: 10000 });
  });

  it('follows the deck as it is plugged in, and ends by itself once it greets', async () => {
    await open(firstRun({ accessibility_trusted: true }), { clock: true });
    await heading('Placa não encontrada').waitFor();
    await page.clock.pauseAt(60000);
    const search = page.getByRole('button', { name: /Procurar de novo|Procurando…/ });

    await search.click();
    expect(await search.innerText()).toBe('Procurando…');
    expect(await search.isDisabled()).toBe(true);
    await page.clock.runFor(1999);
    expect(await search.isDisabled()).toBe(true);
    await page.clock.runFor(1);
    await expect.poll(() => search.innerText()).toBe('Procurar de novo');
    expect(await search.isDisabled()).toBe(false);

    // Connected but not greeted yet: still looking.
    await emit('device-status', true);
    await expect.poll(() => search.innerText()).toBe('Procurando…');
    expect(await search.isDisabled()).toBe(true);
    expect(await sent('finish_setup')).toBe(0);

    // The greeting and a click on "Editar sem a placa" at the same moment: one finish.
    await page.evaluate(() => {
      window.__fake.emit('firmware', 1);
      Array.from(document.querySelectorAll('button'))
        .find((b) => b.textContent.includes('Editar sem a placa'))
        .click();
    });
    await expect.poll(editorShown).toBe(true);
    await page.clock.runFor(3000);
    expect(await sent('finish_setup')).toBe(1);
    expect(await page.getByTestId('onboarding-view').count()).toBe(0);
    expect(await page.getByRole('button', { name: 'Ajustes' }).isDisabled()).toBe(false);
  });

  it('skips the permission on Windows and asks for an update of an old firmware', async () => {
    await open(
      firstRun({
        platform: 'windows',
        device_status: true,
        app_info: { version: '1.0.0', firmware: 2, supportedFirmware: 1 }
      })
    );
    await heading('Atualize o firmware').waitFor();
    expect(await pills()).toEqual(['1 · Placa:current', '2 · Pronto:plain']);
    expect(await page.getByTestId('firmware-on-deck').innerText()).toBe('2');
    expect(await page.getByTestId('firmware-wanted').innerText()).toBe('1');
    expect(await page.getByRole('img').getAttribute('aria-label')).toBe(
      'Aparelho com o OLED pedindo para atualizar o firmware'
    );
    expect(await page.getByTestId('deck-drawing').innerText()).toContain('ATUALIZE');
    expect(await sent('accessibility_trusted')).toBe(0);

    await page.getByRole('button', { name: 'Continuar sem atualizar' }).click();
    await expect.poll(editorShown).toBe(true);
    expect(await sent('finish_setup')).toBe(1);
  });

  it('explains the permission in Linux words, without a settings window to open', async () => {
    await open(firstRun({ platform: 'linux', accessibility_trusted: false }));
    await heading('Deixe o ferrowave apertar teclas').waitFor();
    expect(await pills()).toEqual(['1 · Permissão:current', '2 · Placa:plain', '3 · Pronto:plain']);
    const text = await page.getByTestId('onboarding-view').innerText();
    for (const words of ['Permitir interação remota', 'Compartilhar', 'XTEST', 'Volte para cá']) {
      expect(text).toContain(words);
    }
    for (const macWords of ['Mac', 'Touch ID', 'Privacidade e Segurança', 'Abrir Ajustes']) {
      expect(text).not.toContain(macWords);
    }
    expect(await page.getByTestId('drawn-app-row').count()).toBe(0);

    await page.getByRole('button', { name: 'Pedir permissão' }).click();
    await expect.poll(() => sent('request_accessibility')).toBe(1);
    // The person accepts the system's dialog: the next poll sees it.
    await page.evaluate(() => (window.__fake.answers.accessibility_trusted = true));
    await heading('Permissão concedida').waitFor();
    expect(await pills()).toEqual(['1 · Permissão:done', '2 · Placa:plain', '3 · Pronto:plain']);
  });

  it('reaches the deck step with "Fazer depois" and the editor without the deck', async () => {
    await open(firstRun({ accessibility_trusted: false }));
    await page.getByRole('button', { name: 'Fazer depois' }).click();
    await heading('Placa não encontrada').waitFor();
    expect(await pills()).toEqual(['1 · Acessibilidade:done', '2 · Placa:current', '3 · Pronto:plain']);
    await page.getByRole('button', { name: 'Editar sem a placa' }).click();
    await expect.poll(editorShown).toBe(true);
  });

  it('shows the editor with the reason when the finish cannot be saved', async () => {
    await open(
      firstRun({
        accessibility_trusted: true,
        finish_setup: { err: { page: null, key: null, pot: null, message: 'erro ao gravar: disco cheio' } }
      })
    );
    await page.getByRole('button', { name: 'Editar sem a placa' }).click();
    const footer = page.getByRole('alert');
    await expect.poll(() => footer.innerText()).toContain('Não salvei: erro ao gravar: disco cheio');
    expect(await editorShown()).toBe(true);
  });
});
