import { describe, expect, it } from 'vitest';
import { readdir, readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { useBrowser } from './harness.js';
import { defaultAnswers, installFakeBridge } from './fake-bridge.js';

const BUILD = new URL('../../build/', import.meta.url).pathname;

const shared = useBrowser();

async function open(answers, options) {
  const page = await shared.browser.newPage({ viewport: { width: 860, height: 640 }, ...options });
  await page.addInitScript(installFakeBridge, answers);
  await page.goto(shared.server.url);
  return page;
}

// Compares computed styles with expected values. A value naming a colour is compared after the
// browser has computed it too, so "#ff8c4224" and "rgba(255, 140, 66, 0.14)" are the same.
async function computed(page, checks) {
  return page.evaluate((list) => {
    const probe = document.createElement('i');
    document.body.append(probe);
    const colour = (value) => {
      probe.style.color = '';
      probe.style.color = value;
      return getComputedStyle(probe).color;
    };
    const out = [];
    for (const [selector, property, expected, pseudo] of list) {
      const el = document.querySelector(selector);
      if (!el) {
        out.push(`${selector}: missing`);
        continue;
      }
      const actual = getComputedStyle(el, pseudo ?? null)[property];
      const isColour = /^(#|rgb|color-mix)/.test(expected);
      const same = isColour ? colour(actual) === colour(expected) : actual === expected;
      if (!same) out.push(`${selector} ${property}: ${actual}, expected ${expected}`);
    }
    probe.remove();
    return out;
  }, checks);
}

// The shared roles in each appearance, as the page's views use them.
const palettes = {
  dark: {
    bg: '#161618', surface: '#1e1e21', field: '#232327', border: '#35353c', borderStrong: '#4b4b54',
    text: '#f2f2f3', text2: '#a9a9b2', text3: '#8d8d96', accent: '#ff8c42', accentText: '#ff8c42',
    accentSoft: '#ff8c4224', onAccent: '#1f1206', danger: '#ff6b6b', dangerSoft: '#ff6b6b1f',
    success: '#69db7c', successText: '#69db7c', successSoft: '#69db7c1f', mockBlue: '#0a84ff',
    mockWindow: '#2a2a2d', mockSidebar: '#222225', scheme: 'dark'
  },
  light: {
    bg: '#f5f5f6', surface: '#fff', field: '#fff', border: '#d9d9de', borderStrong: '#b8b8c0',
    text: '#18181b', text2: '#55555e', text3: '#67676f', accent: '#e8590c', accentText: '#c2410c',
    accentSoft: '#e8590c1a', onAccent: '#1f1206', danger: '#c92a2a', dangerSoft: '#c92a2a14',
    success: '#2b8a3e', successText: '#237a36', successSoft: '#2b8a3e1a', mockBlue: '#007aff',
    mockWindow: '#fff', mockSidebar: '#ececee', scheme: 'light'
  }
};

describe.each(['dark', 'light'])('the look in the %s appearance', (scheme) => {
  const p = palettes[scheme];

  it('colours and sizes the page, its controls and the settings view', async () => {
    const answers = defaultAnswers({ virtual_mic_device: 'ferrowave Mic', device_status: true });
    const page = await open(answers, { colorScheme: scheme });
    await page.getByRole('button', { name: 'Ajustes' }).click();
    await page.getByRole('heading', { name: 'Ajustes' }).waitFor();
    expect(
      await computed(page, [
        ['html', 'colorScheme', p.scheme],
        ['body', 'backgroundColor', p.bg],
        ['body', 'color', p.text],
        ['body', 'margin', '0px'],
        ['body', 'fontSize', '13px'],
        ['body', 'lineHeight', '18.85px'],
        ['body', 'fontFamily', '-apple-system, BlinkMacSystemFont, "Segoe UI", sans-serif'],
        ['body', 'boxSizing', 'border-box'],
        // The header.
        ['.brand', 'fontSize', '17px'],
        ['.brand', 'fontWeight', '700'],
        ['.header', 'height', '32px'],
        ['.status', 'color', p.text2],
        ['.status .dot.on', 'backgroundColor', p.success],
        ['.status .dot.on', 'width', '8px'],
        // Cards and the settings view's type.
        ['.card', 'backgroundColor', p.surface],
        ['.card', 'borderTopColor', p.border],
        ['.card', 'borderTopLeftRadius', '12px'],
        ['.card', 'paddingTop', '16px'],
        ['.settings h2', 'fontSize', '20px'],
        ['.settings h2', 'fontWeight', '700'],
        ['.settings h3', 'fontSize', '14px'],
        // Buttons: default, small ghost, link.
        ['.settings .top button', 'height', '28px'],
        ['.settings .top button', 'backgroundColor', 'rgba(0, 0, 0, 0)'],
        ['.settings .top button', 'color', p.text2],
        ['.settings .top button', 'fontSize', '12px'],
        ['.settings .top button', 'fontWeight', '600'],
        ['button.link', 'color', p.accentText],
        ['button.link', 'fontWeight', '600'],
        // Switches: on and off.
        ['button.switch[aria-checked="true"]', 'backgroundColor', p.accent],
        ['button.switch[aria-checked="false"]', 'backgroundColor', p.borderStrong],
        ['button.switch', 'width', '36px'],
        ['button.switch', 'height', '20px'],
        ['button.switch', 'transitionDuration', '0.15s', '::after'],
        ['button.switch', 'width', '16px', '::after'],
        // Fields, labels, hints.
        ['select.field', 'height', '32px'],
        ['select.field', 'backgroundColor', p.field],
        ['select.field', 'borderTopColor', p.border],
        ['select.field', 'borderTopLeftRadius', '6px'],
        ['select.field', 'paddingRight', '30px'],
        ['.label', 'fontWeight', '600'],
        ['.label', 'marginBottom', '6px'],
        ['.hint', 'fontSize', '12px'],
        ['.hint', 'color', p.text2],
        // Chips and the flow's joins.
        ['.chip', 'height', '28px'],
        ['.chip', 'backgroundColor', p.field],
        ['.chip.accent', 'backgroundColor', p.accentSoft],
        ['.chip.accent', 'borderTopColor', p.accent],
        ['.chip.accent', 'color', p.accentText],
        ['.flow .join', 'color', p.text3],
        // The neutral banner and the about list.
        ['.banner', 'backgroundColor', p.surface],
        ['.banner', 'paddingLeft', '12px'],
        ['.about dt', 'color', p.text2],
        ['.about dd', 'fontVariantNumeric', 'tabular-nums'],
        ['.about dd', 'textAlign', 'right']
      ])
    ).toEqual([]);

    // Hover keeps a switch that is on in the accent, and lights a ghost button up.
    await page.getByRole('switch', { name: 'Iniciar com o sistema' }).hover();
    expect(await computed(page, [['button.switch[aria-checked="true"]', 'backgroundColor', p.accent]])).toEqual([]);
    await page.getByRole('button', { name: 'Editor' }).hover();
    expect(
      await computed(page, [
        ['.settings .top button', 'backgroundColor', p.field],
        ['.settings .top button', 'color', p.text]
      ])
    ).toEqual([]);
    await page.close();
  });

  it('colours the first-run flow and keeps the deck dark', async () => {
    const answers = defaultAnswers({ accessibility_trusted: false });
    answers.get_config.setupDone = false;
    answers.config_error = 'quebrado';
    const page = await open(answers, { colorScheme: scheme });
    await page.getByRole('heading', { name: 'Libere o ferrowave na Acessibilidade' }).waitFor();
    expect(
      await computed(page, [
        ['.step.current', 'color', p.accentText],
        ['.step.current', 'backgroundColor', p.accentSoft],
        ['.step.current', 'borderTopColor', p.accent],
        ['.step', 'borderTopLeftRadius', '999px'],
        ['.step', 'fontSize', '12px'],
        ['.onboarding h2', 'fontSize', '26px'],
        ['.onboarding h2', 'fontWeight', '700'],
        ['.onboarding h2', 'outlineStyle', 'none'],
        ['.onboarding .text p', 'fontSize', '14px'],
        ['.onboarding .text p', 'color', p.text2],
        ['.numbered li', 'color', p.accentText, '::before'],
        ['.numbered li', 'fontWeight', '700', '::before'],
        ['button.primary.large', 'backgroundColor', p.accent],
        ['button.primary.large', 'color', p.onAccent],
        ['button.primary.large', 'height', '40px'],
        ['button.primary.large', 'fontSize', '14px'],
        ['button.large:not(.primary)', 'backgroundColor', p.field],
        ['button.large:not(.primary)', 'borderTopColor', p.border],
        ['.waiting .dot.busy', 'backgroundColor', p.accent],
        ['.banner.danger', 'backgroundColor', p.dangerSoft],
        ['.banner.danger', 'borderTopColor', `color-mix(in srgb, ${p.danger} 45%, transparent)`],
        ['.banner.danger strong', 'color', p.danger],
        ['code', 'fontFamily', 'ui-monospace, "SF Mono", Menlo, Consolas, monospace'],
        ['[data-testid="settings-drawing"]', 'backgroundColor', p.mockWindow],
        ['[data-testid="settings-drawing"]', 'width', '400px'],
        ['[data-testid="settings-drawing"] .sidebar', 'backgroundColor', p.mockSidebar],
        ['[data-testid="settings-drawing"] .sidebar .current', 'backgroundColor', p.mockBlue],
        ['[data-testid="settings-drawing"] .sidebar .current', 'color', '#fff'],
        ['[data-testid="drawn-app-row"]', 'backgroundColor', p.accentSoft]
      ])
    ).toEqual([]);

    await page.getByRole('button', { name: 'Fazer depois' }).click();
    await page.getByRole('heading', { name: 'Placa não encontrada' }).waitFor();
    expect(
      await computed(page, [
        ['.step.done', 'color', p.successText],
        ['.step.done', 'backgroundColor', p.successSoft],
        ['.checks li .icon', 'color', p.accentText],
        ['[data-testid="deck-drawing"] .screen', 'fill', '#000'],
        ['[data-testid="deck-drawing"] .body', 'fill', '#232327'],
        ['[data-testid="deck-drawing"] .key:not(.first)', 'fill', '#34343b'],
        ['[data-testid="deck-drawing"] .key.first', 'fill', '#ff8c42'],
        ['[data-testid="deck-drawing"] .oled', 'color', '#eef4ff'],
        ['[data-testid="deck-drawing"] .oled', 'fontFamily', '"Press Start 2P", ui-monospace, monospace'],
        ['[data-testid="deck-drawing"] .badge circle', 'fill', p.danger]
      ])
    ).toEqual([]);
    await page.close();
  });
});

describe('motion', () => {
  const shimmer = async (reducedMotion) => {
    const answers = defaultAnswers({ get_config: 'hold' });
    const page = await open(answers, { reducedMotion });
    await page.getByText('Carregando sua configuração…').waitFor();
    const out = await page.evaluate(() => {
      const after = getComputedStyle(document.querySelector('.shape'), '::after');
      return { name: after.animationName, duration: after.animationDuration, timing: after.animationTimingFunction };
    });
    await page.close();
    return out;
  };

  it('sweeps the placeholders, unless the system asks for reduced motion', async () => {
    expect(await shimmer('no-preference')).toEqual({ name: 'shimmer', duration: '1.4s', timing: 'ease-in-out' });
    expect((await shimmer('reduce')).name).toBe('none');
  });
});

describe('fonts', () => {
  it('ships no font file and declares no web font', async () => {
    const files = await readdir(BUILD, { recursive: true });
    expect(files.filter((f) => /\.(woff2?|ttf|otf|eot)$/i.test(f))).toEqual([]);
    for (const file of files.filter((f) => /\.(css|js|html)$/.test(f))) {
      expect(await readFile(join(BUILD, file), 'utf8'), file).not.toMatch(/@font-face/);
    }
  });
});

// Each character's ink, from the canvas's measure of it in the label's font, placed on the
// label's line by the character's own box; and where it lies against the label's clip.
const inkAgainstClip = (page, tileName) =>
  page.evaluate((name) => {
    const label = document.querySelector(`[aria-label="${name}"] .label`);
    const clip = label.getBoundingClientRect();
    const context = document.createElement('canvas').getContext('2d');
    context.font = getComputedStyle(label).font;
    const text = label.firstChild;
    const out = { inside: '', outside: '', cut: [], lines: new Set() };
    for (let i = 0; i < text.data.length; i++) {
      if (text.data[i] === ' ') continue;
      const range = document.createRange();
      range.setStart(text, i);
      range.setEnd(text, i + 1);
      const box = range.getClientRects()[0];
      const m = context.measureText(text.data[i]);
      const baseline = box.top + m.fontBoundingBoxAscent;
      const ink = { top: baseline - m.actualBoundingBoxAscent, bottom: baseline + m.actualBoundingBoxDescent };
      const within = ink.top >= clip.top - 0.5 && ink.bottom <= clip.bottom + 0.5 && box.right <= clip.right + 0.5;
      const apart = ink.bottom <= clip.top || ink.top >= clip.bottom || box.left >= clip.right;
      if (within) {
        out.inside += text.data[i];
        out.lines.add(Math.round(box.top));
      } else if (apart) {
        out.outside += text.data[i];
      } else {
        out.cut.push(`${text.data[i]} ink ${ink.top.toFixed(1)}..${ink.bottom.toFixed(1)} in ${clip.top.toFixed(1)}..${clip.bottom.toFixed(1)}`);
      }
    }
    return { ...out, lines: out.lines.size };
  }, tileName);

describe('key tiles', () => {
  it('draw capital accents and descenders whole, in two lines at most', async () => {
    const answers = defaultAnswers();
    const key = (label) => ({ label, action: { type: 'micMute' } });
    answers.get_config.pages[0].keys.splice(0, 4, key('Áudio Último'), key('Área de trabalho'),
      key('ÂÊÔÃÕÇ gypq ÁÉÍÓÚ'), key('MMMMMMMMMMMMMMMM'));
    const page = await open(answers);
    await page.getByRole('button', { name: 'Salvar' }).waitFor();
    const ink = async (label) => inkAgainstClip(page, `Tecla ${1 + ['Áudio Último', 'Área de trabalho',
      'ÂÊÔÃÕÇ gypq ÁÉÍÓÚ', 'MMMMMMMMMMMMMMMM'].indexOf(label)}: ${label}`);
    expect(await ink('Áudio Último')).toEqual({ inside: 'ÁudioÚltimo', outside: '', cut: [], lines: 2 });
    expect(await ink('Área de trabalho')).toEqual({ inside: 'Áreadetrabalho', outside: '', cut: [], lines: 2 });
    // The third line goes whole, accents included, and so do the letters past the second line.
    const long = await ink('ÂÊÔÃÕÇ gypq ÁÉÍÓÚ');
    expect(long.cut).toEqual([]);
    expect(long.lines).toBe(2);
    expect(long.inside.startsWith('ÂÊÔÃÕÇgypq')).toBe(true);
    const wide = await ink('MMMMMMMMMMMMMMMM');
    expect(wide.cut).toEqual([]);
    expect(wide.lines).toBe(2);
    expect(wide.outside.length).toBeGreaterThan(0);
    await page.close();
  });
});

// A desktop's large text scales the whole page in WebKitGTK: an 860 by 640 window is then 688 by
// 512 CSS pixels at 1.25 and 573 by 427 at 1.5, and a maximised 1366 by 768 screen (less its
// panel) 683 by 370 at 2.0.
describe.each([
  ['1.0', 860, 640],
  ['1.25', 688, 512],
  ['1.5', 573, 427],
  ['2.0, maximised', 683, 370]
])('the editor at text scale %s', (_scale, width, height) => {
  it('keeps the label field wide, nothing over the footer or another column, confirmations put', async () => {
    const answers = defaultAnswers({ platform: 'linux', virtual_mic_device: 'ferrowave Mic' });
    answers.get_config.pages[0].name = 'Reunião';
    answers.get_config.pages.push({ name: 'Jogo', keys: Array(12).fill(null) });
    answers.get_config.pages[0].keys[0] = { label: 'Desmutar tudo', action: { type: 'hotkey', keys: 'ctrl+shift+m' } };
    answers.get_config.pages[0].keys[1] = {
      label: 'Buzina',
      action: { type: 'playSound', file: '/s/Buzina.OGG', mode: 'toggle', loop: false, hold: false, volume: 100 }
    };
    answers.save_config = { err: { page: 0, key: 0, pot: null, message: 'tecla "nokey" desconhecida' } };
    const page = await open(answers, { viewport: { width, height } });
    // A change and a rejected save: the footer holds its longest message.
    await page.getByLabel('Rótulo do pot 1').fill('Vo');
    await page.getByRole('button', { name: 'Salvar' }).click();
    await page.locator('.footer [role=alert]').waitFor();
    for (const tile of ['Tecla 1: Desmutar tudo', 'Tecla 2: Buzina']) {
      await page.getByRole('button', { name: tile }).click();
      const found = await page.evaluate(() => {
        // The part of an element's box left visible by the boxes that clip it.
        const visible = (el) => {
          let r = el.getBoundingClientRect();
          r = { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
          for (let a = el.parentElement; a; a = a.parentElement) {
            if (getComputedStyle(a).overflow === 'visible') continue;
            const c = a.getBoundingClientRect();
            r = {
              left: Math.max(r.left, c.left), top: Math.max(r.top, c.top),
              right: Math.min(r.right, c.right), bottom: Math.min(r.bottom, c.bottom)
            };
          }
          return r.right - r.left > 0.5 && r.bottom - r.top > 0.5 ? r : null;
        };
        const meet = (a, b) =>
          a && b && Math.min(a.right, b.right) - Math.max(a.left, b.left) > 0.5 &&
          Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top) > 0.5;
        const name = (el) => `${el.tagName.toLowerCase()}.${[...el.classList].join('.')} "${el.textContent.trim().slice(0, 20)}"`;
        const footer = document.querySelector('.footer');
        const footerBox = visible(footer);
        const overFooter = [...document.querySelectorAll('.editor *')]
          .filter((el) => !footer.contains(el) && !el.contains(footer) && meet(visible(el), footerBox))
          .map(name);
        const parts = ['.left', '.panel-scroll', '.footer', '.label-row .field', '.oled', '.panel .titles', '.panel .head button']
          .map((s) => [s, document.querySelector(s)])
          .filter(([, el]) => el);
        const overlaps = [];
        for (let i = 0; i < parts.length; i++) {
          for (let j = i + 1; j < parts.length; j++) {
            if (parts[j][1].contains(parts[i][1]) || parts[i][1].contains(parts[j][1])) continue;
            if (meet(visible(parts[i][1]), visible(parts[j][1]))) overlaps.push(`${parts[i][0]} / ${parts[j][0]}`);
          }
        }
        const field = document.querySelector('.label-row .field');
        const style = getComputedStyle(field);
        const context = document.createElement('canvas').getContext('2d');
        context.font = style.font;
        const room = field.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
        return { overFooter, overlaps, twelveLetters: room >= context.measureText('M'.repeat(12)).width };
      });
      expect(found, tile).toEqual({ overFooter: [], overlaps: [], twelveLetters: true });
    }

    // The second click of a two-click action, made where the first one was, does what it
    // confirms: its longer text must not move it.
    const clickTwiceAtTheSamePlace = async (name) => {
      const target = page.getByRole('button', { name, exact: true });
      await target.scrollIntoViewIfNeeded();
      const box = await target.boundingBox();
      const [x, y] = [box.x + box.width / 2, box.y + box.height / 2];
      await page.mouse.click(x, y);
      await page.mouse.click(x, y);
    };
    const sent = (cmd) => page.evaluate((c) => window.__fake.calls.filter((x) => x === c).length, cmd);
    await page.getByRole('button', { name: 'Jogo', exact: true }).click();
    await clickTwiceAtTheSamePlace('Excluir página');
    await expect.poll(() => page.getByRole('navigation', { name: 'Páginas' }).getByRole('button').count()).toBe(2);
    await page.getByRole('button', { name: 'Ajustes' }).click();
    await clickTwiceAtTheSamePlace('Remover mic virtual');
    await expect.poll(() => sent('uninstall_virtual_mic')).toBe(1);
    await page.close();
  });
});
