// How the key panel names a sound file and its length.

/** "m:ss" for a length in seconds; empty for an unknown length. */
export function formatDuration(seconds) {
  if (seconds === null || seconds === undefined) return '';
  const t = seconds <= 0 ? 0 : Math.max(1, Math.round(seconds));
  const rest = t % 60;
  return `${Math.floor(t / 60)}:${rest < 10 ? '0' : ''}${rest}`;
}

/** The text after the last "/" or "\". */
export function baseName(path) {
  return path.slice(Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\')) + 1);
}

/** The base name's extension, lower-cased; empty without a dot. */
export function extension(path) {
  const name = baseName(path);
  const dot = name.lastIndexOf('.');
  return dot < 0 ? '' : name.slice(dot + 1).toLowerCase();
}

/** The file row's second line: the length and the extension, or a request for a file. */
export function fileDetail(path, duration) {
  if (!path) return 'escolha um som';
  return [formatDuration(duration), extension(path)].filter((s) => s !== '').join(' · ');
}
