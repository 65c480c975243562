// The page's only way to reach the program.
//
// The host installs `window.__FERROWAVE_IPC__` before the page runs: an object whose
// `post(message)` sends {cmd, args} and resolves with {ok: value} or {err: value}.
// Events come back through `window.__FERROWAVE_DISPATCH__(handlerId, {event, id, payload})`.

const handlers = new Map();
let nextHandler = 1;

function ipc() {
  const channel = globalThis.__FERROWAVE_IPC__;
  if (!channel) throw 'ponte com o programa ausente';
  return channel;
}

globalThis.__FERROWAVE_DISPATCH__ = (handlerId, event) => {
  const handler = handlers.get(handlerId);
  if (handler) handler(event);
};

/** Registers a page-side handler and returns its number. */
export function transformCallback(handler) {
  const id = nextHandler++;
  handlers.set(id, handler);
  return id;
}

/** Calls a command; rejects with the raw JSON error value (a text or an object). */
export async function invoke(cmd, args = {}) {
  const reply = await ipc().post({ cmd, args });
  if (reply && Object.prototype.hasOwnProperty.call(reply, 'err')) throw reply.err;
  return reply ? reply.ok : null;
}

/**
 * Subscribes handler to event for every window; resolves with a function that stops it:
 * the handler leaves the page-side registry first, then the subscription is removed.
 */
export async function listen(event, handler) {
  const handlerId = transformCallback(handler);
  let eventId;
  try {
    eventId = await invoke('plugin:event|listen', { event, target: { kind: 'Any' }, handler: handlerId });
  } catch (e) {
    handlers.delete(handlerId);
    throw e;
  }
  return () => unlisten(event, eventId, handlerId);
}

export async function unlisten(event, eventId, handlerId) {
  if (handlerId !== undefined) handlers.delete(handlerId);
  return invoke('plugin:event|unlisten', { event, eventId });
}

/** The native file-open dialog: resolves with the chosen path or null. */
export function openFileDialog(options = {}) {
  return invoke('plugin:dialog|open', { options });
}

/** Opens a link with the system's opener. */
export function openUrl(url) {
  return invoke('plugin:opener|open_url', { url });
}
