// State of the editor frame: load order, live events, toast, settings switch and save shortcut.
import { chooseDisplay, connectionStatus, errorText, isSaveShortcut } from './status.js';
import { normalizeIssue, saveErrorText } from './save.js';
import { SettingsSaveQueue, settingsOf } from './settings-save.js';

export const TOAST_MS = 3000;

export class EditorState {
  config = $state(null);
  pageIndex = $state(0);
  keyIndex = $state(0);
  connected = $state(false);
  dirty = $state(false);
  message = $state('');
  issue = $state(null);
  toastVisible = $state(false);
  savedText = $state('');
  configError = $state(null);
  confirmDelete = $state(false);
  isWindows = $state(false);
  apps = $state([]);
  suggestPot = $state(null);
  appFilter = $state('');
  outputs = $state([]);
  virtualDevice = $state(null);
  view = $state('editor');
  inputs = $state([]);
  version = $state('');
  firmware = $state(null);
  supportedFirmware = $state(1);
  searching = $state(false);
  settingsError = $state('');
  progress = $state({});

  display = $derived(chooseDisplay(this.config, this.message, this.view));
  status = $derived(connectionStatus(this.connected, this.firmware, this.supportedFirmware));

  #bridge;
  #statusEventSeen = false;
  #firmwareEventSeen = false;
  #toastTimer = null;
  #stops = [];
  #destroyed = false;
  #settingsQueue;

  constructor(bridge) {
    this.#bridge = bridge;
    this.#settingsQueue = new SettingsSaveQueue({
      confirmed: () => settingsOf(this.config),
      send: (settings) => {
        this.settingsError = '';
        return this.#bridge.invoke('save_settings', { settings });
      },
      saved: (settings) => {
        Object.assign(this.config, settings);
        this.configError = null;
      },
      failed: (error) => {
        this.settingsError = `Não salvei: ${normalizeIssue(error).message}`;
      }
    });
  }

  /** Runs once: listeners first, then the five answers, then the extras. */
  async initialLoad() {
    const b = this.#bridge;
    try {
      this.#keep(await b.listen('device-status', (e) => this.onDeviceStatus(e.payload)));
      this.#keep(await b.listen('sound-progress', (e) => this.onProgress(e.payload)));
      this.#keep(
        await b.listen('firmware', (e) => {
          this.#firmwareEventSeen = true;
          this.firmware = e.payload;
        })
      );
      const [config, configError, deviceStatus, platform, info] = await Promise.all([
        b.invoke('get_config'),
        b.invoke('config_error'),
        b.invoke('device_status'),
        b.invoke('platform'),
        b.invoke('app_info')
      ]);
      this.configError = configError;
      this.version = info.version;
      this.supportedFirmware = info.supportedFirmware;
      if (!this.#firmwareEventSeen) this.firmware = info.firmware;
      if (!this.#statusEventSeen) this.connected = deviceStatus;
      this.isWindows = platform === 'windows';
      this.config = config;
      if (this.isWindows) {
        const [apps, outputs] = await Promise.all([b.invoke('audio_apps'), b.invoke('audio_outputs')]);
        this.apps = apps;
        this.outputs = outputs;
      }
    } catch (error) {
      this.message = errorText(error);
      return;
    }
    b.invoke('virtual_mic_device').then(
      (device) => {
        this.virtualDevice = device;
      },
      () => {}
    );
  }

  onDeviceStatus(value) {
    if (value === true && !this.connected && this.config !== null) {
      clearTimeout(this.#toastTimer);
      this.toastVisible = true;
      this.#toastTimer = setTimeout(() => {
        this.toastVisible = false;
      }, TOAST_MS);
    }
    this.#statusEventSeen = true;
    this.connected = value;
  }

  onProgress(items) {
    const next = {};
    for (const item of items ?? []) next[`${item.page}:${item.key}`] = item.progress;
    this.progress = next;
  }

  toggleSettings() {
    this.view = this.view === 'settings' ? 'editor' : 'settings';
    if (this.view !== 'settings') return;
    this.settingsError = '';
    this.#bridge.invoke('audio_inputs').then(
      (inputs) => {
        this.inputs = inputs;
      },
      (error) => {
        this.settingsError = errorText(error);
      }
    );
  }

  async revealConfig() {
    try {
      await this.#bridge.invoke('reveal_config');
    } catch (error) {
      this.message = errorText(error);
    }
  }

  /** Keydown handler of the window. */
  onSaveShortcut(event) {
    if (!isSaveShortcut(event)) return;
    event.preventDefault();
    if (this.dirty && this.view === 'editor' && this.config?.setupDone === true) this.saveEdits();
  }

  /** Saves the working configuration; an answer for an older snapshot is ignored. */
  async saveEdits() {
    const snapshot = this.config;
    if (snapshot === null) return;
    let failure = null;
    try {
      await this.#bridge.invoke('save_config', { cfg: $state.snapshot(snapshot) });
    } catch (error) {
      failure = { error };
    }
    if (this.config !== snapshot) return;
    if (failure === null) {
      this.dirty = false;
      this.configError = null;
      this.savedText = 'Salvo';
      this.message = '';
      this.issue = null;
      return;
    }
    this.issue = normalizeIssue(failure.error);
    this.message = saveErrorText(
      this.issue,
      snapshot.pages.map((p) => p.name)
    );
    if (this.issue.page !== null && this.issue.key !== null) {
      this.pageIndex = this.issue.page;
      this.keyIndex = this.issue.key;
      this.confirmDelete = false;
    }
  }

  /** The first-run flow's finish: the editor follows even when the program could not save it. */
  async finishSetup() {
    try {
      await this.#bridge.invoke('finish_setup');
    } catch (error) {
      this.message = `Não salvei: ${normalizeIssue(error).message}`;
    }
    if (this.config !== null) this.config.setupDone = true;
  }

  /** A settings change carrying only the members it changes, e.g. {autostart: true}. */
  saveSettings(change) {
    if (this.config === null) return Promise.resolve();
    return this.#settingsQueue.push(change);
  }

  /** Looks for the virtual-microphone device again; a found one is announced to the engine. */
  async rescanVirtualMic() {
    this.searching = true;
    try {
      const device = await this.#bridge.invoke('virtual_mic_device');
      this.virtualDevice = device;
      if (typeof device === 'string') this.#bridge.invoke('virtual_mic_ready').catch(() => {});
    } catch {
      // A failed search keeps the device that was known.
    } finally {
      this.searching = false;
    }
  }

  /** Stops the listeners obtained by the load and the toast timer. */
  destroy() {
    this.#destroyed = true;
    clearTimeout(this.#toastTimer);
    for (const stop of this.#stops) stop();
    this.#stops = [];
  }

  #keep(stop) {
    if (this.#destroyed) stop();
    else this.#stops.push(stop);
  }
}
