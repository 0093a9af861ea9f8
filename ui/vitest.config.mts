import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vitest/config';

export default defineConfig({
  // tsconfig keeps JSX for Next's compiler; tests compile it themselves.
  oxc: { jsx: { runtime: 'automatic' } },
  resolve: {
    alias: { '@': fileURLToPath(new URL('./', import.meta.url)) },
  },
  test: {
    exclude: ['node_modules/**', 'out/**', '.next/**', '.next-dev/**'],
    restoreMocks: true,
    // Room for a loaded machine (the whole suite runs beside the native builds); a passing test
    // never waits for these limits.
    testTimeout: 30_000,
    hookTimeout: 30_000,
    unstubGlobals: true,
    // A jsdom window costs seconds of set-up per test file, so only the views' tests get one:
    // lib/ renders nothing and runs in node with the few browser globals it uses.
    projects: [
      {
        extends: true,
        test: {
          name: 'lib',
          environment: 'node',
          include: ['lib/**/*.test.{ts,tsx}', '*.test.ts'],
          setupFiles: ['./test-support/browser-globals.ts'],
        },
      },
      {
        extends: true,
        test: {
          name: 'views',
          environment: 'jsdom',
          include: ['app/**/*.test.{ts,tsx}', 'components/**/*.test.{ts,tsx}'],
          setupFiles: ['./vitest.setup.ts'],
        },
      },
    ],
  },
});
