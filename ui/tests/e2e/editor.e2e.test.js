import { describe, expect, it } from 'vitest';
import { useCheckedPages } from './harness.js';
import { defaultAnswers, installFakeBridge } from './fake-bridge.js';

let server;
let page;

useCheckedPages((t) => ({ page, server } = t), { viewport: { width: 860, height: 640 } });

const empty = () => Array(12).fill(null);

function answersWith(pages, overrides = {}) {
  const answers = defaultAnswers(overrides);
  answers.get_config.pages = pages;
  return answers;
}

async function open(answers) {
  await page.addInitScript(installFakeBridge, answers);
  await page.goto(server.url);
  await page.getByRole('button', { name: 'Salvar' }).waitFor();
}

const sent = (cmd) => page.evaluate((c) => window.__fake.sent.filter((s) => s.cmd === c), cmd);
const lastSaved = async () => (await sent('save_config')).at(-1)?.args.cfg;
const emit = (event, payload) => page.evaluate(([e, p]) => window.__fake.emit(e, p), [event, payload]);
const tile = (n) => page.getByRole('group', { name: 'Teclas' }).getByRole('button', { name: `Tecla ${n}:` });
const saveButton = () => page.getByRole('button', { name: 'Salvar' });
const footerAlert = () => page.locator('.footer [role=alert]');

describe('editor view against a fake host', () => {
  it('renames a page and saves the whole configuration, unknown members and numbers kept', async () => {
    const answers = defaultAnswers();
    answers.get_config.futureMember = { kept: [1, 2] };
    answers.get_config.pages[0].keys[0] = {
      label: 'Som',
      note: 'slot member',
      action: { type: 'playSound', file: '/s/a.ogg', mode: 'overlap', loop: true, hold: false, volume: 40 }
    };
    await open(answers);
    expect(await saveButton().isDisabled()).toBe(true);
    const name = page.getByLabel('Nome da página');
    await name.fill('Estúdio');
    await expect.poll(() => page.getByRole('button', { name: 'Estúdio' }).getAttribute('aria-current')).toBe('page');
    expect(await page.getByText('título grande no OLED · 7/8').count()).toBe(1);
    await page.getByRole('button', { name: 'Salvar' }).click();
    await expect.poll(() => page.locator('.footer [role=status]').innerText()).toContain('Salvo');
    expect(await saveButton().isDisabled()).toBe(true);
    const cfg = await lastSaved();
    expect(cfg.pages[0].name).toBe('Estúdio');
    expect(cfg.futureMember).toEqual({ kept: [1, 2] });
    expect(cfg.pages[0].keys[0].note).toBe('slot member');
    expect(cfg.pages[0].keys[0].action.volume).toBe(40);

    // A page name longer than the field allows is shown whole.
    await name.fill('');
    await page.getByRole('button', { name: 'Página 1' }).waitFor();
    await name.pressSequentially('123456789');
    expect(await name.inputValue()).toBe('12345678');
    expect(await page.locator('.footer [role=status]').count()).toBe(0);
  });

  it('jumps to the key a rejected save names, and clears everything on the next good save', async () => {
    const pages = [
      { name: 'Início', keys: empty() },
      { name: 'Jogo', keys: empty() }
    ];
    pages[1].keys[3] = { label: 'Atalho', action: { type: 'hotkey', keys: 'cmd+nokey' } };
    await open(
      answersWith(pages, {
        save_config: { err: { key: 3, message: 'tecla "nokey" desconhecida', page: 1, pot: null } }
      })
    );
    await page.getByLabel('Nome da página').fill('Casa');
    await page.keyboard.press('Control+s');
    await expect.poll(() => footerAlert().innerText()).toContain('Não salvei: corrija a Tecla 4 (Jogo).');
    expect(await page.getByRole('button', { name: 'Jogo' }).getAttribute('aria-current')).toBe('page');
    expect(await tile(4).getAttribute('aria-pressed')).toBe('true');
    expect(await tile(4).locator('.dot-error').count()).toBe(1);
    expect(await page.locator('.hint.error').innerText()).toBe('Tecla "nokey" desconhecida');
    expect(await page.getByLabel('Atalho', { exact: true }).getAttribute('aria-invalid')).toBe('true');
    // The mark follows the key, not the selection.
    await tile(1).click();
    expect(await page.locator('.hint.error').count()).toBe(0);
    expect(await tile(4).locator('.dot-error').count()).toBe(1);

    await page.evaluate(() => (window.__fake.answers.save_config = null));
    await saveButton().click();
    await expect.poll(() => page.locator('.footer [role=status]').innerText()).toContain('Salvo');
    expect(await footerAlert().count()).toBe(0);
    expect(await page.locator('.dot-error').count()).toBe(0);
  });

  it('ignores a save answer that arrives after another edit, yet drops the stale file banner', async () => {
    await open(defaultAnswers({ save_config: 'hold', config_error: 'expected value at line 1 column 1' }));
    expect(await page.getByTestId('invalid-banner').isVisible()).toBe(true);
    await page.getByLabel('Rótulo do pot 1').fill('Vol');
    await saveButton().click();
    await expect.poll(() => sent('save_config')).toHaveLength(1);
    await page.getByLabel('Rótulo do pot 2').fill('Mic');
    await page.evaluate(() => window.__fake.release('save_config', { ok: null }));
    await expect.poll(() => page.getByTestId('invalid-banner').count()).toBe(0);
    expect(await page.locator('.footer-msg').count()).toBe(0);
    expect(await saveButton().isDisabled()).toBe(false);

    // A failure that comes back stale shows nothing either.
    await saveButton().click();
    await page.getByLabel('Rótulo do pot 2').fill('Mi');
    await page.evaluate(() => window.__fake.release('save_config', { err: 'disco cheio' }));
    await expect.poll(() => sent('save_config')).toHaveLength(2);
    expect(await page.locator('.footer-msg').count()).toBe(0);
    expect(await saveButton().isDisabled()).toBe(false);
  });

  it('deletes a page in two clicks and fixes up the jump keys', async () => {
    const jump = (index) => ({ label: `Ir ${index + 1}`, action: { type: 'gotoPage', index } });
    const pages = [
      { name: 'A', keys: [jump(1), jump(2), ...empty().slice(2)] },
      { name: 'B', keys: empty() },
      { name: 'C', keys: [jump(0), ...empty().slice(1)] }
    ];
    await open(answersWith(pages));
    await page.getByRole('button', { name: 'B', exact: true }).click();
    const remove = page.getByRole('button', { name: 'Excluir página' });
    await remove.click();
    const confirm = page.getByRole('button', { name: 'Confirmar: excluir B' });
    await confirm.waitFor();
    expect(await confirm.getAttribute('class')).toContain('solid-danger');
    // Adding a page keeps it armed, now naming the new page.
    await page.getByRole('button', { name: 'Nova página' }).click();
    await page.getByRole('button', { name: 'Confirmar: excluir Pagina 4' }).click();
    await page.getByRole('button', { name: 'B', exact: true }).click();
    await page.getByRole('button', { name: 'Excluir página' }).click();
    await page.getByRole('button', { name: 'Confirmar: excluir B' }).click();

    await expect.poll(() => page.getByRole('navigation', { name: 'Páginas' }).innerText()).toBe('A\nC');
    expect(await page.getByRole('button', { name: 'A', exact: true }).getAttribute('aria-current')).toBe('page');
    expect(await tile(1).getAttribute('aria-label')).toBe('Tecla 1: vazia');
    await tile(2).click();
    const target = page.getByLabel('Página', { exact: true });
    expect(await target.locator('option:checked').innerText()).toBe('2. C');

    await saveButton().click();
    await expect.poll(lastSaved).toBeTruthy();
    const cfg = await lastSaved();
    expect(cfg.pages.map((p) => p.name)).toEqual(['A', 'C']);
    expect(cfg.pages[0].keys.slice(0, 2)).toEqual([null, { label: 'Ir 3', action: { type: 'gotoPage', index: 1 } }]);
    expect(cfg.pages[1].keys[0]).toEqual(jump(0));

    // One page left: the button cannot delete it.
    await page.getByRole('button', { name: 'Excluir página' }).click();
    await page.getByRole('button', { name: 'Confirmar: excluir A' }).click();
    expect(await page.getByRole('button', { name: 'Excluir página' }).isDisabled()).toBe(true);
  });

  it('records key combinations, Meta+S included, without saving', async () => {
    await open(defaultAnswers());
    await tile(5).click();
    await page.getByRole('button', { name: 'Configurar tecla' }).click();
    const keys = page.getByLabel('Atalho', { exact: true });
    const record = page.getByRole('button', { name: 'Gravar' });
    expect(await keys.inputValue()).toBe('');

    await record.click();
    expect(await page.locator('[data-record]').getAttribute('aria-pressed')).toBe('true');
    expect(await keys.getAttribute('placeholder')).toBe('Aperte as teclas…');
    await page.keyboard.press('Meta+s');
    await expect.poll(() => keys.inputValue()).toBe('cmd+s');
    expect(await page.evaluate(() => window.__fake.calls)).not.toContain('save_config');
    expect(await record.getAttribute('aria-pressed')).toBe('false');

    // Shift with "=" types "+": nothing is recorded and recording goes on; Escape keeps the keys.
    await record.click();
    await page.keyboard.press('Shift+Equal');
    expect(await page.locator('[data-record]').getAttribute('aria-pressed')).toBe('true');
    await page.keyboard.press('Escape');
    expect(await record.getAttribute('aria-pressed')).toBe('false');
    expect(await keys.inputValue()).toBe('cmd+s');

    await record.click();
    await page.keyboard.press('Shift+Digit1');
    await expect.poll(() => keys.inputValue()).toBe('shift+1');
    await record.click();
    await page.keyboard.press('Control+Alt+Delete');
    await expect.poll(() => keys.inputValue()).toBe('ctrl+alt+delete');

    // The window losing the focus ends recording, as do a mouse press elsewhere and selecting
    // another key.
    await record.click();
    await page.evaluate(() => window.dispatchEvent(new Event('blur')));
    await expect.poll(() => record.getAttribute('aria-pressed')).toBe('false');
    await record.click();
    await page.getByLabel('Rótulo', { exact: true }).click();
    expect(await record.getAttribute('aria-pressed')).toBe('false');
    await record.click();
    await tile(6).click();
    await tile(5).click();
    expect(await record.getAttribute('aria-pressed')).toBe('false');
    await page.keyboard.press('KeyQ');
    expect(await keys.inputValue()).toBe('ctrl+alt+delete');

    await page.keyboard.press('Control+s');
    await expect.poll(lastSaved).toBeTruthy();
    expect((await lastSaved()).pages[0].keys[4]).toEqual({
      label: '',
      action: { type: 'hotkey', keys: 'ctrl+alt+delete' }
    });
  });

  it('edits a sound key: file, length, preview, volume and live progress', async () => {
    const answers = defaultAnswers({
      sound_duration: 83.4,
      sound_preview: { err: 'sem saída de som' },
      'plugin:dialog|open': '/home/ana/Sons/Vinheta.WAV'
    });
    answers.get_config.pages[0].keys[1] = {
      label: 'Aplauso',
      action: { type: 'playSound', file: '/s/aplauso.mp3', mode: 'toggle', loop: false, hold: false, volume: 150 }
    };
    await open(answers);
    await tile(2).click();
    const row = page.getByRole('group', { name: 'Arquivo' });
    await expect.poll(() => row.innerText()).toContain('1:23 · mp3');
    expect(await row.innerText()).toContain('aplauso.mp3');
    expect(await page.getByText('150%').count()).toBe(1);
    expect((await sent('sound_duration')).map((s) => s.args)).toEqual([{ path: '/s/aplauso.mp3' }]);

    // The preview plays the action as it is now; its failure is ignored.
    await page.getByRole('button', { name: 'Sobrepor' }).click();
    await page.getByRole('button', { name: 'Ouvir' }).click();
    await expect.poll(() => sent('sound_preview')).toHaveLength(1);
    expect((await sent('sound_preview'))[0].args.sound).toEqual({
      type: 'playSound', file: '/s/aplauso.mp3', mode: 'overlap', loop: false, hold: false, volume: 150
    });

    const hold = page.getByRole('switch', { name: 'Só enquanto a tecla estiver apertada' });
    await hold.click();
    // Pointing at a switch that is on, or at the pressed mode, keeps the accent look.
    const accent = 'rgb(232, 89, 12)'; // the light palette's, which the browser here reports
    await hold.hover();
    expect(await hold.evaluate((e) => getComputedStyle(e).backgroundColor)).toBe(accent);
    const pressed = page.getByRole('button', { name: 'Sobrepor' });
    await pressed.hover();
    expect(await pressed.evaluate((e) => getComputedStyle(e).boxShadow)).toContain(accent);
    expect(await page.getByRole('button', { name: 'Reiniciar' }).isDisabled()).toBe(true);
    expect(await page.getByText('Segurando, o som começa do início ao apertar e para ao soltar.').count()).toBe(1);
    await page.getByLabel('Volume do som').fill('35');
    await page.getByRole('button', { name: 'Trocar…' }).click();
    await expect.poll(() => row.innerText()).toContain('Vinheta.WAV');
    const dialog = (await sent('plugin:dialog|open'))[0].args.options;
    expect(dialog.filters).toEqual([{ name: 'Áudio', extensions: ['mp3', 'wav', 'ogg'] }]);
    await expect.poll(async () => (await sent('sound_duration')).length).toBe(2);

    await page.keyboard.press('Control+s');
    await expect.poll(lastSaved).toBeTruthy();
    expect((await lastSaved()).pages[0].keys[1].action).toEqual({
      type: 'playSound', file: '/home/ana/Sons/Vinheta.WAV', mode: 'overlap', loop: false, hold: true, volume: 35
    });

    const bar = tile(2).locator('.fill');
    await emit('sound-progress', [{ page: 0, key: 1, progress: 0.504 }, { page: 1, key: 0, progress: 0.1 }]);
    await expect.poll(() => bar.getAttribute('style')).toContain('width: 50%');
    expect(await page.locator('.track').count()).toBe(1);
    await emit('sound-progress', [{ page: 0, key: 1, progress: null }]);
    await expect.poll(() => bar.getAttribute('style')).toContain('width: 100%');
    await emit('sound-progress', []);
    await expect.poll(() => page.locator('.track').count()).toBe(0);

    // Another type and back gives the defaults again, with the label kept.
    const type = page.getByLabel('Ação');
    await type.selectOption('hotkey');
    await type.selectOption('playSound');
    expect(await row.innerText()).toContain('Nenhum arquivo');
    expect(await page.getByText('100%').count()).toBe(1);
    expect(await page.getByRole('button', { name: 'Tocar/parar' }).getAttribute('aria-pressed')).toBe('true');
    expect(await page.getByLabel('Rótulo', { exact: true }).inputValue()).toBe('Aplauso');
    expect(await page.getByRole('button', { name: 'Ouvir' }).isDisabled()).toBe(true);
  });

  it('counts the label and previews the screen without accents', async () => {
    await open(defaultAnswers());
    await page.getByLabel('Nome da página').fill('Página 1');
    await tile(1).click();
    await page.getByRole('button', { name: 'Configurar tecla' }).click();
    const label = page.getByLabel('Rótulo', { exact: true });
    await label.fill('Ação');
    const preview = page.getByRole('img', { name: /^Prévia do OLED/ });
    await expect.poll(() => preview.getAttribute('aria-label')).toBe('Prévia do OLED: PAGINA 1, Acao');
    expect(await page.getByText('4/16 letras\u00a0· no OLED sai sem acento').count()).toBe(1);
    await label.fill('Oi 😀');
    await expect.poll(() => preview.getAttribute('aria-label')).toBe('Prévia do OLED: PAGINA 1, Oi ?');
    expect(await page.getByText('5/16 letras\u00a0· no OLED sai sem acento').count()).toBe(1);
    await label.fill('Plain');
    expect(await page.getByText('5/16 letras', { exact: true }).count()).toBe(1);
    expect(await tile(1).getAttribute('aria-label')).toBe('Tecla 1: Plain');
    await label.fill('');
    expect(await tile(1).getAttribute('aria-label')).toBe('Tecla 1: sem rótulo');
    expect(await tile(1).innerText()).toContain('—');
  });

  it('edits the potentiometers, with app suggestions on windows', async () => {
    const answers = defaultAnswers({
      platform: 'windows',
      audio_apps: [
        { name: 'Discord.exe', label: 'Discord' },
        { name: 'spotify.exe', label: null }
      ],
      audio_outputs: [{ id: '1', name: 'Fones' }]
    });
    answers.get_config.pages[0].keys[0] = { label: 'Fone', action: { type: 'setOutput', id: '7', name: 'Fone USB' } };
    await open(answers);
    await tile(1).click();
    const device = page.getByLabel('Dispositivo de saída');
    expect(await device.locator('option').allInnerTexts()).toEqual(['Fone USB (desconectado)', 'Fones']);
    expect(await page.locator('.hint.warning').innerText()).toContain('Esse dispositivo está desligado agora.');
    await device.selectOption('1');
    await expect.poll(() => page.locator('.hint.warning').count()).toBe(0);
    expect(await page.locator('kbd').innerText()).toBe('Ctrl+S');

    const target = page.getByLabel('Alvo do pot 2');
    expect(await target.locator('option').allInnerTexts()).toEqual([
      'Nenhum', 'Volume geral', 'Volume do mic', 'App', 'Soundboard'
    ]);
    await target.selectOption('app');
    const app = page.getByLabel('App do pot 2');
    await app.focus();
    const list = page.getByRole('group', { name: 'Apps tocando som agora' });
    await list.waitFor();
    expect(await list.getByRole('button').count()).toBe(2);
    await app.fill('spot');
    await expect.poll(() => list.getByRole('button').count()).toBe(1);
    await list.getByRole('button', { name: /spotify/ }).click();
    expect(await app.inputValue()).toBe('spotify.exe');
    expect(await list.count()).toBe(0);
    await page.getByLabel('Rótulo do pot 1').fill('Vol');
    await page.getByLabel('Alvo do pot 1').selectOption('soundboard');
    await saveButton().click();
    await expect.poll(lastSaved).toBeTruthy();
    expect((await lastSaved()).pages[0].keys[0].action).toEqual({ type: 'setOutput', id: '1', name: 'Fones' });
    expect((await lastSaved()).pots).toEqual([
      { label: 'Vol', target: { type: 'soundboard' } },
      { label: 'Mic', target: { type: 'app', name: 'spotify.exe' } }
    ]);
  });

  it('offers four targets on macOS and no output switch', async () => {
    const answers = defaultAnswers();
    const keys = answers.get_config.pages[0].keys;
    keys[8] = { label: 'Saída', action: { type: 'setOutput', id: '', name: '' } };
    keys[9] = { label: 'Fone', action: { type: 'setOutput', id: '7', name: 'Fone USB' } };
    keys[10] = { label: 'Longe', action: { type: 'gotoPage', index: 4 } };
    keys[7] = { label: 'OBS', action: { type: 'open', target: '' } };
    answers['plugin:dialog|open'] = { err: 'sem diálogo' };
    await open(answers);
    expect(await page.getByLabel('Alvo do pot 1').locator('option').count()).toBe(4);
    await tile(1).click();
    await page.getByRole('button', { name: 'Configurar tecla' }).click();
    const types = await page.getByLabel('Ação').locator('option').allInnerTexts();
    expect(types).toHaveLength(12);
    expect(types).not.toContain('Trocar saída de áudio');
    expect(await page.getByText('Ex.: cmd+shift+m ou f13.', { exact: false }).count()).toBe(1);
    expect(await page.locator('kbd').innerText()).toBe('⌘S');

    // A failed or cancelled dialog changes nothing; a chosen path becomes the target.
    await tile(8).click();
    const choose = page.getByRole('button', { name: 'Escolher…' });
    await choose.click();
    await page.evaluate(() => (window.__fake.answers['plugin:dialog|open'] = null));
    await choose.click();
    await expect.poll(async () => (await sent('plugin:dialog|open')).length).toBe(2);
    expect(await page.getByLabel('Caminho ou URL').inputValue()).toBe('');
    await page.evaluate(() => (window.__fake.answers['plugin:dialog|open'] = '/Applications/OBS.app'));
    await choose.click();
    await expect.poll(() => page.getByLabel('Caminho ou URL').inputValue()).toBe('/Applications/OBS.app');
    expect((await sent('plugin:dialog|open'))[0].args.options).toEqual({ multiple: false, directory: false, filters: [] });

    // A key that already switches the output keeps its type, with no devices to offer.
    await tile(9).click();
    expect(await page.getByLabel('Ação').locator('option:checked').innerText()).toBe('Trocar saída de áudio');
    const device = page.getByLabel('Dispositivo de saída');
    expect(await device.locator('option').allInnerTexts()).toEqual(['Escolha…']);
    await tile(10).click();
    expect(await device.locator('option').count()).toBe(0);
    expect(await page.locator('.hint.warning').count()).toBe(0);
    // A jump to a page that does not exist selects nothing.
    await tile(11).click();
    expect(await page.getByLabel('Página', { exact: true }).evaluate((s) => s.selectedIndex)).toBe(-1);
  });

  // The window's default size: a sound key's panel is taller than the window.
  it('shows that the key panel scrolls, keeps the form still while the label is typed', async () => {
    const answers = defaultAnswers();
    answers.get_config.pages[0].keys[0] = {
      label: 'Som',
      action: { type: 'playSound', file: '/s/a.wav', mode: 'toggle', loop: false, hold: false, volume: 100 }
    };
    await open(answers);
    await tile(1).click();
    const panel = page.locator('.panel-scroll');
    // Headless chromium hides every scrollbar; the real window's test sees it drawn.
    const box = () =>
      panel.evaluate((el) => ({
        scrolls: el.scrollHeight > el.clientHeight,
        overflow: getComputedStyle(el).overflowY,
        bar: getComputedStyle(el).scrollbarWidth
      }));
    expect(await box()).toEqual({ scrolls: true, overflow: 'auto', bar: 'auto' });
    // Scrolled to the end, the volume slider is whole inside the panel.
    await panel.evaluate((el) => el.scrollTo(0, el.scrollHeight));
    const inside = await page.evaluate(() => {
      const outer = document.querySelector('.panel-scroll').getBoundingClientRect();
      const slider = document.querySelector('input[type=range]').getBoundingClientRect();
      return slider.top >= outer.top && slider.bottom <= outer.bottom && slider.left >= outer.left &&
        slider.right <= outer.right;
    });
    expect(inside).toBe(true);

    await panel.evaluate((el) => el.scrollTo(0, 0));
    const actionTop = () => page.getByLabel('Ação', { exact: true }).evaluate((el) => el.getBoundingClientRect().top);
    const before = await actionTop();
    await page.getByLabel('Rótulo', { exact: true }).fill('Saudação');
    expect(await page.getByText('8/16 letras\u00a0· no OLED sai sem acento').count()).toBe(1);
    expect(await actionTop()).toBe(before);
  });

  it('speaks Linux on linux and records the system key as super', async () => {
    const answers = defaultAnswers({ platform: 'linux' });
    answers.get_config.pages[0].keys[0] = { label: 'OBS', action: { type: 'open', target: '' } };
    await open(answers);
    expect(await page.locator('kbd').innerText()).toBe('Ctrl+S');
    // Linux behaves as macOS: four pot targets and no output switch.
    expect(await page.getByLabel('Alvo do pot 1').locator('option').count()).toBe(4);
    expect(await page.evaluate(() => window.__fake.calls)).not.toContain('audio_apps');
    await tile(1).click();
    expect(await page.getByText('App, arquivo ou link.').innerText()).toBe(
      'App, arquivo ou link. Ex.: /home/voce/Sons/intro.mp3 ou https://meet.jit.si/equipe'
    );
    expect(await page.getByLabel('Ação').locator('option').allInnerTexts()).not.toContain('Trocar saída de áudio');
    await page.getByLabel('Ação').selectOption('hotkey');
    expect(await page.getByText('Ex.: ctrl+shift+m ou f13.', { exact: false }).count()).toBe(1);
    const keys = page.getByLabel('Atalho', { exact: true });
    await page.getByRole('button', { name: 'Gravar' }).click();
    await page.keyboard.press('Control+Meta+m');
    await expect.poll(() => keys.inputValue()).toBe('ctrl+super+m');
  });

  it('shows names, labels and errors as text, never as markup', async () => {
    const markup = '<img src=x onerror="window.__ran=1">';
    const pages = [{ name: markup, keys: empty() }];
    pages[0].keys[0] = { label: '<b>negrito</b>', action: { type: 'open', target: '' } };
    await open(
      answersWith(pages, {
        config_error: `<i>${markup}</i>`,
        save_config: { err: { page: null, key: null, pot: null, message: markup } }
      })
    );
    expect(await tile(1).innerText()).toContain('<b>negrito</b>');
    await page.getByRole('button', { name: 'Nova página' }).click();
    await saveButton().click();
    await expect.poll(() => footerAlert().innerText()).toBe(`Não salvei: ${markup}`);
    expect(await page.getByRole('button', { name: markup }).count()).toBe(1);
    expect(await page.getByTestId('invalid-banner').innerText()).toContain(`<i>${markup}</i>`);
    expect(await page.locator('img, main b, main i').count()).toBe(0);
    expect(await page.evaluate(() => window.__ran)).toBeUndefined();
  });
});
