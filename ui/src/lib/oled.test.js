import { describe, expect, it } from 'vitest';
import { readFileSync } from 'node:fs';
import { foldForOled, oledLines } from './oled.js';

// The program's fold is tested against the same file.
const vectors = JSON.parse(
  readFileSync(new URL('../../../tests/fixtures/oled_fold.json', import.meta.url), 'utf8')
);

describe('screen fold', () => {
  it('agrees with the shared vectors', () => {
    expect(vectors.length).toBeGreaterThan(10);
    for (const v of vectors) {
      expect(foldForOled(v.input, v.max_chars), JSON.stringify(v)).toBe(v.expected);
    }
  });

  it('folds the whole Latin-1 range to exactly one character each', () => {
    let folded = '';
    for (let c = 0x80; c <= 0xff; c++) folded += foldForOled(String.fromCodePoint(c));
    expect(folded).toBe(
      '?'.repeat(64) + 'AAAAA??CEEEEIIII?NOOOOO??UUUU???aaaaa??ceeeeiiii?nooooo??uuuu???'
    );
  });

  it('upper-cases the page name before folding and cuts both lines', () => {
    const cases = [
      ['Página 1', 'Ação', { big: 'PAGINA 1', line: 'Acao' }],
      ['configurações', 'um rótulo bem comprido', { big: 'CONFIGUR', line: 'um rotulo bem co' }],
      ['maçã', 'som 🎵', { big: 'MACA', line: 'som ?' }],
      ['straße', '', { big: 'STRASSE', line: '' }],
      ['', '', { big: '', line: '' }]
    ];
    for (const [title, label, expected] of cases) expect(oledLines(title, label)).toEqual(expected);
  });
});
