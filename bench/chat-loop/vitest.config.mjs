// Runs the chat benchmark with the page's own tools (ui/node_modules), in jsdom.
import { fileURLToPath } from 'node:url';

const ui = fileURLToPath(new URL('../../ui/', import.meta.url));
const here = fileURLToPath(new URL('./', import.meta.url));

export default {
  root: ui,
  resolve: { alias: { '@': ui } },
  server: { fs: { allow: [ui, here] } },
  test: {
    environment: 'jsdom',
    dir: here,
    include: ['**/*.bench-run.ts'],
    testTimeout: 600000,
    reporters: ['default'],
  },
};
