// The settings view's own state: installing and removing the virtual-microphone driver.
import { errorText } from './status.js';

export const AUDIO_RESTART_MS = 2500;
export const WINDOWS_INSTALLED_TEXT = 'Pronto. Reinicie o computador para o VB-Cable aparecer.';

const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export class SettingsPanel {
  installing = $state(false);
  removalArmed = $state(false);
  removing = $state(false);
  status = $state('');

  #invoke;
  #isWindows;
  #rescan;

  /** invoke(cmd) answers a command; isWindows() and rescan() come from the view's properties. */
  constructor(invoke, isWindows, rescan) {
    this.#invoke = invoke;
    this.#isWindows = isWindows;
    this.#rescan = rescan;
  }

  async install() {
    this.installing = true;
    this.status = '';
    try {
      await this.#invoke('install_virtual_mic');
      // The system audio server restarts after the copy; the device shows up after that.
      if (this.#isWindows()) this.status = WINDOWS_INSTALLED_TEXT;
      else await wait(AUDIO_RESTART_MS);
      this.#rescan();
    } catch (error) {
      this.#showFailure(error);
    } finally {
      this.installing = false;
    }
  }

  /** The first click arms the removal, the second one removes. */
  async removeClick() {
    if (!this.removalArmed) {
      this.removalArmed = true;
      return;
    }
    this.removalArmed = false;
    this.removing = true;
    this.status = '';
    try {
      await this.#invoke('uninstall_virtual_mic');
      await wait(AUDIO_RESTART_MS);
      this.#rescan();
    } catch (error) {
      this.#showFailure(error);
    } finally {
      this.removing = false;
    }
  }

  #showFailure(error) {
    const text = errorText(error);
    // A cancelled password prompt is the user's own choice: nothing to show.
    if (text !== 'cancelado') this.status = text;
  }
}
