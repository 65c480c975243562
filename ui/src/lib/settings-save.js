// Settings saves, one at a time. Two saves in flight at once could land in the other order and
// put an old value back, so each change waits for the answer to the one before it, and only its
// own members are laid over the settings confirmed by then.

const MEMBERS = ['virtualMic', 'micDevice', 'autostart'];

/** The three settings members of a record. */
export function settingsOf(record) {
  return { virtualMic: record.virtualMic, micDevice: record.micDevice, autostart: record.autostart };
}

/** The confirmed settings with the members the change carries laid over them. */
export function mergeChange(confirmed, change) {
  const next = settingsOf(confirmed);
  for (const member of MEMBERS) {
    if (Object.prototype.hasOwnProperty.call(change, member)) next[member] = change[member];
  }
  return next;
}

export class SettingsSaveQueue {
  #confirmed;
  #send;
  #saved;
  #failed;
  #waiting = [];
  #busy = false;
  #idle = Promise.resolve();

  /**
   * confirmed() gives the settings as last saved; send(settings) saves and may reject;
   * saved(settings) and failed(error, settings) report each answer.
   */
  constructor({ confirmed, send, saved, failed }) {
    this.#confirmed = confirmed;
    this.#send = send;
    this.#saved = saved;
    this.#failed = failed;
  }

  /** Queues a change, e.g. {autostart: true}; resolves once the queue has drained. */
  push(change) {
    this.#waiting.push(change);
    if (!this.#busy) {
      this.#busy = true;
      this.#idle = this.#drain();
    }
    return this.#idle;
  }

  async #drain() {
    try {
      while (this.#waiting.length > 0) {
        const settings = mergeChange(this.#confirmed(), this.#waiting.shift());
        let failure = null;
        try {
          await this.#send(settings);
        } catch (error) {
          failure = { error };
        }
        if (failure === null) this.#saved(settings);
        else this.#failed(failure.error, settings);
      }
    } finally {
      this.#busy = false;
    }
  }
}
