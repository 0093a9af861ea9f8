import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));

// The editor engine is served from the page's own files: the host's content
// security policy admits scripts and workers from the page origin only, and
// there is no network. Only the engine's minified AMD tree is copied, to
// public/monaco/vs (git-ignored), which the export places at /monaco/vs; the
// editor's loader is pointed at that path (components/workbench/editor-engine.ts).
const MONACO_SOURCE = path.join(here, 'node_modules', 'monaco-editor', 'min', 'vs');
const MONACO_TARGET = path.join(here, 'public', 'monaco', 'vs');

function listFiles(root, rel = '') {
  const out = [];
  for (const entry of fs.readdirSync(path.join(root, rel), { withFileTypes: true })) {
    const child = path.join(rel, entry.name);
    if (entry.isDirectory()) out.push(...listFiles(root, child));
    else if (entry.isFile()) out.push(child);
  }
  return out;
}

/**
 * Brings public/monaco/vs in line with the installed engine. Files already in
 * place with the same size are left alone, so the config being loaded again by
 * the build's workers changes nothing while the export reads the folder.
 */
export function syncMonacoAssets(source = MONACO_SOURCE, target = MONACO_TARGET) {
  if (!fs.existsSync(path.join(source, 'loader.js'))) {
    throw new Error(`monaco-editor is not installed (no ${source}); run npm install in ui/`);
  }
  const wanted = new Set(listFiles(source));
  const present = fs.existsSync(target) ? listFiles(target) : [];
  for (const rel of present) {
    if (!wanted.has(rel)) fs.rmSync(path.join(target, rel));
  }
  let copied = 0;
  for (const rel of wanted) {
    const from = path.join(source, rel);
    const to = path.join(target, rel);
    const size = fs.statSync(from).size;
    if (fs.existsSync(to) && fs.statSync(to).size === size) continue;
    fs.mkdirSync(path.dirname(to), { recursive: true });
    // Copy under a temporary name, then rename: a reader never sees half a file.
    const tmp = `${to}.${process.pid}.tmp`;
    fs.copyFileSync(from, tmp);
    fs.renameSync(tmp, to);
    copied++;
  }
  return { files: wanted.size, copied };
}

// Tests import this module for the function alone.
if (!process.env.VITEST) syncMonacoAssets();

/** @type {import('next').NextConfig} */
const nextConfig = {
  // The desktop host embeds the exported files and serves them from memory
  // under its own scheme, so the page must be fully static.
  output: 'export',
  // scripts/dev.sh gives the development server a folder of its own, so a page build
  // meanwhile does not disturb it.
  distDir: process.env.VEXAL_NEXT_DIST_DIR || '.next',
  images: { unoptimized: true },
  // "/" must stay "/index.html"; the host's fallbacks expect flat files.
  trailingSlash: false,
  reactStrictMode: true,
  poweredByHeader: false,
  // Linting is the test command's job (Biome, biome.jsonc at the root). Types are
  // checked by scripts/build.sh with tsc beside this build, incrementally, so a
  // rebuild after a small change does not wait for a whole check in turn.
  eslint: { ignoreDuringBuilds: true },
  typescript: { ignoreBuildErrors: true },
};

export default nextConfig;
