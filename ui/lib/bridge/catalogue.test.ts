import { describe, expect, it } from 'vitest';
import {
  ESSENTIALS_PACK,
  filesystemRoots,
  isPresetInstalled,
  MCP_SERVER_PRESETS,
  presetFooter,
  presetsFor,
} from './catalogue';

const LINUX_UA =
  'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/60.5 Safari/605.1.15';
const WINDOWS_UA =
  'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120 Edg/120';
const MAC_UA = 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15 (KHTML, like Gecko)';

describe('MCP server catalogue', () => {
  it('offers the nine presets in order, every stdio one run by npx from the official scope', () => {
    expect(MCP_SERVER_PRESETS.map((p) => p.id)).toEqual([
      'filesystem',
      'fetch',
      'memory',
      'brave-search',
      'github',
      'sqlite',
      'postgres',
      'puppeteer',
      'roblox',
    ]);
    for (const p of MCP_SERVER_PRESETS.filter((x) => x.kind === 'stdio')) {
      expect(p.command).toBe('npx');
      expect(p.args?.slice(0, 2)).toEqual(['-y', `@modelcontextprotocol/server-${p.id}`]);
      expect(p.url).toBeUndefined();
    }
    const roblox = MCP_SERVER_PRESETS[8];
    expect(roblox).toMatchObject({ kind: 'http', url: 'http://127.0.0.1:3000/sse' });
    expect(roblox.command).toBeUndefined();
    expect(roblox.args).toBeUndefined();
    expect(MCP_SERVER_PRESETS.find((p) => p.id === 'postgres')?.args).toEqual([
      '-y',
      '@modelcontextprotocol/server-postgres',
      'postgresql://localhost/mydb',
    ]);
  });

  it('the essentials pack is the three popular presets in catalogue order', () => {
    expect(ESSENTIALS_PACK.map((p) => p.name)).toEqual(['Filesystem', 'Web Fetch & Reader', 'Memory Knowledge Graph']);
  });

  it.each([
    ['Linux', LINUX_UA, ['/']],
    ['macOS', MAC_UA, ['/']],
    ['Windows', WINDOWS_UA, ['C:\\', 'D:\\', 'E:\\', 'F:\\']],
    ['unknown', '', ['/']],
  ])('the Filesystem preset serves the platform root on %s', (_os, ua, roots) => {
    expect(filesystemRoots(ua)).toEqual(roots);
    expect(presetsFor(ua)[0].args).toEqual(['-y', '@modelcontextprotocol/server-filesystem', ...roots]);
  });

  it.each([
    ['filesystem', true],
    ['FILESYSTEM', true],
    ['Filesystem ', false],
    ['Filesystem2', false],
  ])('a server named %j marks the Filesystem preset installed: %s', (name, installed) => {
    expect(isPresetInstalled(MCP_SERVER_PRESETS[0], [{ name: 'other' }, { name }])).toBe(installed);
  });

  it('a server record without a name marks nothing installed', () => {
    expect(isPresetInstalled(MCP_SERVER_PRESETS[0], [{} as { name: string }])).toBe(false);
  });

  it.each([
    ['filesystem', 'npx @modelcontextprotocol/server-filesystem'],
    ['postgres', 'npx @modelcontextprotocol/server-postgres'],
    ['roblox', 'http://127.0.0.1:3000/sse'],
  ])('the %s card footer reads %j', (id, footer) => {
    const preset = MCP_SERVER_PRESETS.find((p) => p.id === id);
    expect(preset && presetFooter(preset)).toBe(footer);
  });
});
