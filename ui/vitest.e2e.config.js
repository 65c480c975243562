import { defineConfig } from 'vitest/config';

// Browser scenarios: the built page in headless chromium.
export default defineConfig({
  test: {
    include: ['tests/e2e/**/*.e2e.test.js'],
    testTimeout: 30000,
    hookTimeout: 30000,
    fileParallelism: false
  }
});
