import { defineConfig } from 'vitest/config';

// Browser scenarios: the built page in headless chromium.
export default defineConfig({
  test: {
    include: ['tests/e2e/**/*.e2e.test.js'],
    testTimeout: 30000,
    hookTimeout: 30000,
    // A page on a busy machine may take seconds to get there; the 1 s default is too tight.
    expect: { poll: { timeout: 10000 } },
    fileParallelism: false,
    // Each test is reported as it ends: a suite that CTest stops on a starved machine shows how
    // far it got and which test was still running.
    reporters: ['verbose']
  }
});
