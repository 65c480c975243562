// State the views share: load order, live events, toast, settings switch, save shortcut, and the
// editor's edits and save.
import { chooseDisplay, connectionStatus, errorText, isSaveShortcut } from './status.js';
import { normalizeIssue, saveErrorText } from './save.js';
import * as ops from './config-ops.js';
import { potTargetFor } from './pot-targets.js';
import { SettingsSaveQueue, settingsOf } from './settings-save.js';
import { platformTexts } from './platform.js';

export const TOAST_MS = 3000;

// Runs a call whose answer nobody waits for, so that its failure is not an unhandled rejection.
function quietly(call) {
  try {
    Promise.resolve(call()).catch(() => {});
  } catch {
    // A stop that fails at once changes nothing either.
  }
}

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
  platform = $state(null);
  isWindows = $derived(this.platform === 'windows');
  // The texts of the platform, macOS's until the program has answered.
  texts = $derived(platformTexts(this.platform));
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
      this.platform = platform;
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
      await this.#bridge.invoke('save_config', { cfg: ops.copyConfig(snapshot) });
    } catch (error) {
      failure = { error };
    }
    if (this.config !== snapshot) {
      // The answer is stale, but a success has still replaced the file on disk.
      if (failure === null) this.configError = null;
      return;
    }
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

  /** The only way an edit takes effect: the new configuration replaces the working one. */
  commitEdit(next) {
    this.config = next;
    this.dirty = true;
    this.message = '';
    this.savedText = '';
    this.issue = null;
  }

  selectPage(index) {
    this.pageIndex = index;
    this.confirmDelete = false;
  }

  addPage() {
    this.commitEdit(ops.addPage(this.config, `Pagina ${this.config.pages.length + 1}`));
    this.pageIndex = this.config.pages.length - 1;
  }

  /** The delete button: the first click arms it, the second deletes the shown page. */
  deletePageClicked() {
    if (!this.confirmDelete) {
      this.confirmDelete = true;
      return;
    }
    this.confirmDelete = false;
    this.commitEdit(ops.deletePage(this.config, this.pageIndex));
    this.pageIndex = Math.max(0, this.pageIndex - 1);
  }

  renamePage(name) {
    this.commitEdit(ops.renamePage(this.config, this.pageIndex, name));
  }

  /** The key panel's change: a new slot for the selected key. */
  setKeySlot(slot) {
    this.commitEdit(ops.setKey(this.config, this.pageIndex, this.keyIndex, slot));
  }

  setPotLabel(pot, label) {
    this.commitEdit(ops.setPotLabel(this.config, pot, label));
  }

  choosePotTarget(pot, type) {
    this.commitEdit(ops.setPotTarget(this.config, pot, potTargetFor(type)));
  }

  /** Focus of an app field opens its suggestions and asks for the playing apps again. */
  focusAppField(pot) {
    this.suggestPot = pot;
    this.appFilter = '';
    this.#bridge.invoke('audio_apps').then(
      (apps) => {
        if (Array.isArray(apps)) this.apps = apps;
      },
      () => {}
    );
  }

  typeAppName(pot, name) {
    this.appFilter = name;
    this.commitEdit(ops.setPotTarget(this.config, pot, { type: 'app', name }));
  }

  pickApp(pot, name) {
    this.commitEdit(ops.setPotTarget(this.config, pot, { type: 'app', name }));
    this.suggestPot = null;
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
      if (typeof device === 'string') quietly(() => this.#bridge.invoke('virtual_mic_ready'));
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
    for (const stop of this.#stops) quietly(stop);
    this.#stops = [];
  }

  #keep(stop) {
    if (this.#destroyed) quietly(stop);
    else this.#stops.push(stop);
  }
}
