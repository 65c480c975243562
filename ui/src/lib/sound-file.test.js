import { describe, expect, it } from 'vitest';
import { baseName, extension, fileDetail, formatDuration } from './sound-file.js';

describe('sound file texts', () => {
  it('formats lengths as m:ss', () => {
    const cases = [
      [null, ''],
      [undefined, ''],
      [0, '0:00'],
      [-3, '0:00'],
      [0.25, '0:01'],
      [1.49, '0:01'],
      [9.5, '0:10'],
      [59.4, '0:59'],
      [59.5, '1:00'],
      [61, '1:01'],
      [3600, '60:00'],
      [5999.6, '100:00']
    ];
    for (const [seconds, text] of cases) expect(formatDuration(seconds), String(seconds)).toBe(text);
  });

  it('names files by their base name and extension', () => {
    const cases = [
      ['/home/ana/Sons/Aplauso.MP3', 'Aplauso.MP3', 'mp3'],
      ['C:\\Sons\\intro.wav', 'intro.wav', 'wav'],
      ['C:\\Sons/misto\\x.tar.ogg', 'x.tar.ogg', 'ogg'],
      ['/sem/extensao', 'extensao', ''],
      ['/pasta.d/arquivo', 'arquivo', ''],
      ['.ogg', '.ogg', 'ogg'],
      ['', '', '']
    ];
    for (const [path, name, ext] of cases) {
      expect([baseName(path), extension(path)], path).toEqual([name, ext]);
    }
  });

  it('joins the known parts of the detail line', () => {
    expect(fileDetail('', 3)).toBe('escolha um som');
    expect(fileDetail('/a/b.mp3', 62.2)).toBe('1:02 · mp3');
    expect(fileDetail('/a/b.mp3', null)).toBe('mp3');
    expect(fileDetail('/a/b', null)).toBe('');
    expect(fileDetail('/a/b', 0.4)).toBe('0:01');
  });
});
