// Tab from the page's last control goes on to its first one, and Shift+Tab from the first to
// the last. Past the last control the window would otherwise take the keyboard for itself,
// a stop that shows nothing, before Tab came back to the page.

const CANDIDATES = 'a[href], button, input, select, textarea, [tabindex]';

/** The controls Tab visits, in order: the page sets no positive tabindex. */
export function tabStops(root = document) {
  return [...root.querySelectorAll(CANDIDATES)].filter(
    (el) =>
      el.tabIndex >= 0 &&
      !el.disabled &&
      el.getClientRects().length > 0 &&
      getComputedStyle(el).visibility !== 'hidden'
  );
}

/** Keydown handler of the window. */
export function wrapTab(event) {
  // WebKitGTK names Shift+Tab "Unidentified" (its key is ISO_Left_Tab); the key's code is Tab.
  const tab = event.key === 'Tab' || event.code === 'Tab';
  if (!tab || event.defaultPrevented || event.ctrlKey || event.altKey || event.metaKey) return;
  const stops = tabStops();
  if (stops.length === 0) return;
  const [first, last] = [stops[0], stops[stops.length - 1]];
  const from = event.shiftKey ? first : last;
  if (document.activeElement !== from) return;
  event.preventDefault();
  (event.shiftKey ? last : first).focus();
}
