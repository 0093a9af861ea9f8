// Runs the chat rendering benchmark with the page's own tools (ui/node_modules), in jsdom.
import { fileURLToPath } from 'node:url';

const ui = fileURLToPath(new URL('../../ui/', import.meta.url));
const here = fileURLToPath(new URL('./', import.meta.url));

export default {
  root: ui,
  oxc: { jsx: { runtime: 'automatic' } },
  // Packages come from the page's node_modules, as the page's own modules get them.
  resolve: { alias: { '@': ui }, dedupe: ['react', 'react-dom', 'react-markdown', 'highlight.js'] },
  server: { fs: { allow: [ui, here] } },
  test: {
    environment: 'jsdom',
    dir: here,
    include: ['**/*.bench-run.tsx'],
    testTimeout: 600000,
    reporters: ['default'],
  },
};
