// Edits of the working configuration. Each returns a changed deep copy and leaves its input alone;
// members the page does not know travel through the copy untouched.

export const KEYS_PER_PAGE = 12;

/** A deep copy through JSON text, so the result shares nothing with the original. */
export function copyConfig(config) {
  return JSON.parse(JSON.stringify(config));
}

export function addPage(config, name) {
  const next = copyConfig(config);
  next.pages.push({ name, keys: Array(KEYS_PER_PAGE).fill(null) });
  return next;
}

/** Removes a page; jump keys to it are cleared, jumps past it move down by one. */
export function deletePage(config, index) {
  if (config.pages.length <= 1) throw new Error('a configuração precisa de pelo menos 1 página');
  const next = copyConfig(config);
  next.pages.splice(index, 1);
  for (const page of next.pages) {
    page.keys = page.keys.map((slot) => {
      if (slot === null || slot.action?.type !== 'gotoPage') return slot;
      const target = slot.action.index;
      if (target === index) return null;
      if (target > index) return { ...slot, action: { type: 'gotoPage', index: target - 1 } };
      return slot;
    });
  }
  return next;
}

export function setKey(config, page, key, slot) {
  const next = copyConfig(config);
  next.pages[page].keys[key] = slot === null ? null : copyConfig(slot);
  return next;
}

export function renamePage(config, page, name) {
  const next = copyConfig(config);
  next.pages[page].name = name;
  return next;
}

export function setPotLabel(config, pot, label) {
  const next = copyConfig(config);
  next.pots[pot].label = label;
  return next;
}

export function setPotTarget(config, pot, target) {
  const next = copyConfig(config);
  next.pots[pot].target = copyConfig(target);
  return next;
}
