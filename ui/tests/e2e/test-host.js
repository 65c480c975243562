// Starts the test-only host program (the real command dispatcher over HTTP) for one scenario.
// Its path comes from FERROWAVE_TEST_HOST, which the CTest registration sets.
import { spawn } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, afterEach, beforeAll, beforeEach } from 'vitest';
import { launchChromium } from './harness.js';

export const hostBinary = process.env.FERROWAVE_TEST_HOST;

export async function startHost() {
  const dir = await mkdtemp(join(tmpdir(), 'fw-host-'));
  const child = spawn(hostBinary, [dir], { stdio: ['ignore', 'pipe', 'inherit'] });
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
