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
