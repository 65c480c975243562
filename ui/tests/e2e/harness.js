// Serves ui/build on 127.0.0.1 and drives Debian's chromium through playwright-core.
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import { extname, join, normalize } from 'node:path';
import { chromium } from 'playwright-core';
import { afterAll, afterEach, beforeAll, beforeEach, expect } from 'vitest';

const BUILD = new URL('../../build/', import.meta.url).pathname;
const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
  '.png': 'image/png',
  '.svg': 'image/svg+xml'
};

export async function serveBuild() {
  const server = createServer(async (req, res) => {
    let path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    if (path === '/') path = '/index.html';
    const file = normalize(join(BUILD, path));
    if (!file.startsWith(BUILD)) {
      res.writeHead(404).end();
      return;
    }
    try {
      const body = await readFile(file);
      res.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream' });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { url: `http://127.0.0.1:${server.address().port}/`, close: () => server.close() };
}

export async function launchChromium() {
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync'
    ]
  });
  return {
    browser,
    // Playwright gives every launch a new, empty profile folder of its own.
    close: () => browser.close()
  };
}

// One chromium and one server of ui/build per file: the returned object holds them (`browser`,
// `server`) once the file's scenarios run.
export function useBrowser() {
  const shared = {};
  let chromium;
  beforeAll(async () => {
    shared.server = await serveBuild();
    chromium = await launchChromium();
    shared.browser = chromium.browser;
  });
  afterAll(async () => {
    await chromium?.close();
    shared.server?.close();
  });
  return shared;
}

// useBrowser with a fresh page per scenario. `onPage` receives {page, server} before each one.
export function usePages(onPage, pageOptions = {}) {
  const shared = useBrowser();
  let page;
  beforeEach(async () => {
    page = await shared.browser.newPage(pageOptions);
    onPage({ page, server: shared.server });
  });
  afterEach(async () => {
    await page.close();
  });
}

// usePages where each page waits up to 10 s for what it is asked to wait for, and an uncaught
// error or unhandled rejection of the page fails the scenario.
export function useCheckedPages(onPage, pageOptions = {}) {
  let errors;
  usePages(({ page, server }) => {
    page.setDefaultTimeout(10000);
    errors = [];
    page.on('pageerror', (error) => errors.push(String(error)));
    onPage({ page, server });
  }, pageOptions);
  afterEach(() => {
    expect(errors).toEqual([]);
  });
}
