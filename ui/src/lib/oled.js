// What the deck's screen shows: the same fold as the program's, character by character.

// Letters U+00C0..U+00FF that lose their accent; '?' marks a character the screen cannot show.
const LATIN1_FOLD = 'AAAAA??CEEEEIIII?NOOOOO??UUUU???aaaaa??ceeeeiiii?nooooo??uuuu???';

export const OLED_LINE_CHARS = 16;
export const OLED_BIG_CHARS = 8;

/** Printable ASCII only: accented Latin-1 letters lose the accent, anything else becomes "?". */
export function foldForOled(text, maxChars = Infinity) {
  let out = '';
  let count = 0;
  // for...of walks code points, so an emoji is one character, as on the deck.
  for (const ch of text) {
    if (count >= maxChars) break;
    const c = ch.codePointAt(0);
    if (c >= 0xc0 && c <= 0xff && LATIN1_FOLD[c - 0xc0] !== '?') out += LATIN1_FOLD[c - 0xc0];
    else if (c >= 0x20 && c <= 0x7e) out += ch;
    else out += '?';
    count++;
  }
  return out;
}

/** The preview's two lines: the page name as big text, the key's label as a small line. */
export function oledLines(title, label) {
  return {
    big: foldForOled(title.toUpperCase(), OLED_BIG_CHARS),
    line: foldForOled(label, OLED_LINE_CHARS)
  };
}
