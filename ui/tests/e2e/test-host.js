// Starts the test-only host program (the real command dispatcher over HTTP) for one scenario.
// Its path comes from FERROWAVE_TEST_HOST, which the CTest registration sets.
import { spawn } from 'node:child_process';
import { access, mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, afterEach, beforeAll, beforeEach } from 'vitest';
import { launchChromium } from './harness.js';

export const hostBinary = process.env.FERROWAVE_TEST_HOST;

// A private PulseAudio server in its own folder, with a null sink as headphones. `env` points a
// program at it.
export async function startAudioServer() {
  const dir = await mkdtemp(join(tmpdir(), 'fw-audio-'));
  const socket = join(dir, 'native');
  const config = join(dir, 'default.pa');
  await writeFile(
    config,
    `load-module module-native-protocol-unix auth-anonymous=1 socket=${socket}\n` +
      'load-module module-null-sink sink_name=headphones norewinds=1 ' +
      'sink_properties=device.description=Headphones\nset-default-sink headphones\n'
  );
  const env = {
    ...process.env,
    HOME: dir,
    XDG_RUNTIME_DIR: dir,
    XDG_CONFIG_HOME: join(dir, 'config'),
    PULSE_SERVER: `unix:${socket}`
  };
  const child = spawn(
    'pulseaudio',
    ['-n', '-F', config, '--daemonize=no', '--exit-idle-time=-1', '--use-pid-file=no',
      '--system=false', '--disable-shm=yes'],
    { env, stdio: 'ignore' }
  );
  for (let i = 0; i < 500; i++) {
    if (child.exitCode !== null) break;
    if (await access(socket).then(() => true, () => false)) return {
      env,
      pactl: (...args) => new Promise((resolve) => {
        let out = '';
        const p = spawn('pactl', args, { env });
        p.stdout.on('data', (chunk) => (out += chunk));
        p.on('close', () => resolve(out));
      }),
      close: async () => {
        child.kill('SIGTERM');
        await new Promise((resolve) => (child.exitCode !== null ? resolve() : child.on('exit', resolve)));
        await rm(dir, { recursive: true, force: true });
      }
    };
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  child.kill('SIGKILL');
  throw new Error('pulseaudio did not start');
}

// `audio`: a server from startAudioServer. Without one the host's audio server is a socket
// that does not exist, so no scenario ever reaches the user's own.
export async function startHost(audio) {
  const dir = await mkdtemp(join(tmpdir(), 'fw-host-'));
  await mkdir(join(dir, 'runtime'), { mode: 0o700 });
  const env = audio?.env ?? {
    ...process.env,
    XDG_RUNTIME_DIR: join(dir, 'runtime'),
    XDG_CONFIG_HOME: join(dir, 'xdg-config'),
    PULSE_SERVER: `unix:${join(dir, 'runtime', 'none')}`
  };
  const child = spawn(hostBinary, [dir], { env, stdio: ['ignore', 'pipe', 'inherit'] });
  const url = await new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const line = out.split('\n').find((l) => l.startsWith('http://'));
      if (line) resolve(line.trim());
    });
    child.on('exit', (code) => reject(new Error(`host ended with ${code}`)));
    child.on('error', reject);
  });
  return {
    url,
    dir,
    emit: (event, payload) =>
      fetch(new URL('/emit', url), { method: 'POST', body: JSON.stringify({ event, payload }) }),
    invoke: async (cmd, args = {}) =>
      (await fetch(new URL('/ipc', url), { method: 'POST', body: JSON.stringify({ cmd, args }) })).json(),
    close: async () => {
      child.kill('SIGTERM');
      await rm(dir, { recursive: true, force: true });
    }
  };
}

// Installed in the page before it runs: the bridge's channel over HTTP, and the event stream
// turned into dispatch calls. A subscription waits until the stream is open, so no event
// emitted after it can be missed.
export function installHostBridge() {
  const source = new EventSource('/events');
  const opened = new Promise((resolve) => source.addEventListener('open', resolve, { once: true }));
  source.onmessage = (message) => {
    const { handler, event } = JSON.parse(message.data);
    window.__FERROWAVE_DISPATCH__?.(handler, event);
  };
  window.__FERROWAVE_IPC__ = {
    async post(message) {
      if (message.cmd === 'plugin:event|listen') await opened;
      const reply = await fetch('/ipc', { method: 'POST', body: JSON.stringify(message) });
      return reply.json();
    }
  };
}

// One chromium per file; a fresh host and page per scenario, the page on the host's bridge.
// `onPage` receives {page, host} before each scenario.
export function useHostPages(onPage) {
  let chromium;
  let host;
  let page;
  beforeAll(async () => {
    if (hostBinary) chromium = await launchChromium();
  });
  afterAll(async () => {
    await chromium?.close();
  });
  beforeEach(async () => {
    if (!hostBinary) return;
    host = await startHost();
    page = await chromium.browser.newPage();
    await page.addInitScript(installHostBridge);
    onPage({ page, host });
  });
  afterEach(async () => {
    await page?.close();
    await host?.close();
  });
}
