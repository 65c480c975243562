// The first-run flow's stages: the permission check and its polling, the deck step, one finish.

export const POLL_MS = 1000;
export const SEARCH_AGAIN_MS = 2000;

export class OnboardingFlow {
  stage = $state('start');
  searchingAgain = $state(false);

  #invoke;
  #onfinish;
  #finished = false;
  #pollTimer = null;
  #searchTimer = null;
  #destroyed = false;

  /** invoke(cmd) answers a command; onfinish() is called at most once. */
  constructor(invoke, onfinish) {
    this.#invoke = invoke;
    this.#onfinish = onfinish;
  }

  /** First show: Windows skips the permission; elsewhere the answer picks the stage. */
  async begin(isWindows) {
    if (isWindows) {
      this.#setStage('device');
      return;
    }
    let trusted = false;
    try {
      trusted = (await this.#invoke('accessibility_trusted')) === true;
    } catch {
      // A failed first check must not leave the window blank: the permission stage's
      // polling asks again.
    }
    if (this.#destroyed || this.stage !== 'start') return;
    this.#setStage(trusted ? 'device' : 'perm');
  }

  /** "Fazer depois" and "Continuar". */
  toDevice() {
    this.#setStage('device');
  }

  /** "Procurar de novo": busy for a while; the program looks for the deck by itself. */
  searchAgain() {
    clearTimeout(this.#searchTimer);
    this.searchingAgain = true;
    this.#searchTimer = setTimeout(() => {
      this.searchingAgain = false;
    }, SEARCH_AGAIN_MS);
  }

  /** Ends the flow; later calls do nothing, so the finish is asked for once. */
  finishOnce() {
    if (this.#finished) return;
    this.#finished = true;
    this.#onfinish?.();
  }

  destroy() {
    this.#destroyed = true;
    this.#stopPolling();
    clearTimeout(this.#searchTimer);
  }

  #setStage(stage) {
    if (this.#destroyed) return;
    if (stage !== 'perm') this.#stopPolling();
    this.stage = stage;
    if (stage === 'perm' && this.#pollTimer === null) {
      this.#pollTimer = setInterval(() => this.#poll(), POLL_MS);
    }
  }

  async #poll() {
    let trusted;
    try {
      trusted = await this.#invoke('accessibility_trusted');
    } catch {
      return;
    }
    if (trusted === true && this.stage === 'perm') this.#setStage('permOk');
  }

  #stopPolling() {
    clearInterval(this.#pollTimer);
    this.#pollTimer = null;
  }
}
