import { afterEach, describe, expect, it, vi } from 'vitest';
import { installFakeFetch, never, type SeenRequest, networkDown } from '@/test-support/fake-host';
import { BUILTIN_SKILLS } from './builtin';
import { MAX_SKILL_BYTES, skillFetchAddress } from './source';
import { importSkillFromUrl, loadSkills } from './store';

const RAW = 'https://raw.githubusercontent.com';

afterEach(() => {
  vi.useRealTimers();
});

/** A code host that serves the given paths (raw addresses) and 404 for the rest. */
function codeHost(files: Record<string, string>) {
  return installFakeFetch((req: SeenRequest) =>
    req.url in files ? new Response(files[req.url], { status: 200 }) : new Response('Not Found', { status: 404 }),
  );
}

describe('skillFetchAddress', () => {
  it.each([
    ['https://github.com/owner/repo', `${RAW}/owner/repo/main/SKILL.md`],
    ['https://github.com/owner/repo.git', `${RAW}/owner/repo/main/SKILL.md`],
    ['https://github.com/owner/repo/tree/dev/skills/x', `${RAW}/owner/repo/main/skills/x/SKILL.md`],
    ['https://github.com/owner/repo/tree/dev/skills/x/', `${RAW}/owner/repo/main/skills/x/SKILL.md`],
    ['https://github.com/owner/repo/blob/main/docs/SKILL.md', `${RAW}/owner/repo/main/SKILL.md`],
    [`${RAW}/owner/repo/main/SKILL.md`, `${RAW}/owner/repo/main/SKILL.md`],
    ['https://skills.example/pack/SKILL.md', 'https://skills.example/pack/SKILL.md'],
    ['github.com', 'github.com'],
  ])('%s → %s', (input, expected) => {
    expect(skillFetchAddress(input)).toBe(expected);
  });
});

describe('importSkillFromUrl', () => {
  it('fetches a repository’s SKILL.md, names the skill by its first level-one heading and stores it', async () => {
    const text = '## Not this\n#\tDesign Helper \r\nBe precise.\n# Later heading\n';
    const net = codeHost({ [`${RAW}/acme/skills/main/design/SKILL.md`]: text });
    const events = vi.fn();
    window.addEventListener('vexal_skills_changed', events);
    const skill = await importSkillFromUrl('  https://github.com/acme/skills/tree/v2/design  ');
    window.removeEventListener('vexal_skills_changed', events);
    expect(skill).toEqual({
      id: 'design-helper',
      name: 'Design Helper',
      description: 'Skill imported from https://github.com/acme/skills/tree/v2/design',
      version: '1.0.0',
      author: 'acme',
      sourceUrl: 'https://github.com/acme/skills/tree/v2/design',
      enabled: true,
      isBuiltin: false,
      category: 'custom',
      icon: '\u{1F4E6}',
      promptContent: text,
    });
    expect(net.requests.map((r) => [r.method, r.url])).toEqual([['GET', `${RAW}/acme/skills/main/design/SKILL.md`]]);
    expect(loadSkills()).toEqual([...BUILTIN_SKILLS, skill]);
    expect(events).toHaveBeenCalled();
  });

  it('tries README.md when SKILL.md is not found', async () => {
    const net = codeHost({ [`${RAW}/o/r/main/README.md`]: '# Readme Skill' });
    const skill = await importSkillFromUrl('https://github.com/o/r');
    expect(skill.name).toBe('Readme Skill');
    expect(net.requests.map((r) => r.url)).toEqual([`${RAW}/o/r/main/SKILL.md`, `${RAW}/o/r/main/README.md`]);
  });

  it('asks an address without a SKILL.md ending twice, then reports the first status', async () => {
    const statuses = [404, 500];
    const net = installFakeFetch(() => new Response('', { status: statuses.shift() }));
    await expect(importSkillFromUrl('https://skills.example/rules.txt')).rejects.toThrow(
      'Could not fetch skill: Failed to fetch skill content (HTTP 404)',
    );
    expect(net.requests.map((r) => r.url)).toEqual([
      'https://skills.example/rules.txt',
      'https://skills.example/rules.txt',
    ]);
  });

  it.each<[string, string, string, string]>([
    ['no heading: the last part of the address', 'plain rules', 'https://skills.example/pack/rules', 'rules'],
    ['an empty heading: the address as well', '# \nrules', 'https://skills.example/pack/rules', 'rules'],
    ['an address ending in "/"', 'plain rules', 'https://skills.example/pack/', 'Custom Skill'],
  ])('names a skill with %s', async (_what, text, address, name) => {
    installFakeFetch(() => new Response(text, { status: 200 }));
    const skill = await importSkillFromUrl(address);
    expect(skill.name).toBe(name);
    expect(skill.author).toBe('Community');
  });

  it('cuts a long id to 32 characters, lower case, with "-" for everything else', async () => {
    installFakeFetch(() => new Response('# The Very Long Skill Name With Spaces, Capitals & More', { status: 200 }));
    const skill = await importSkillFromUrl(`${RAW}/o/r/main/SKILL.md`);
    expect(skill.id).toBe('the-very-long-skill-name-with-sp');
    expect(skill.name).toBe('The Very Long Skill Name With Spaces, Capitals & More');
    expect(skill.id).toHaveLength(32);
    expect(skill.author).toBe('Community');
  });

  it('an import named like a built-in replaces its prompt text and keeps its place', async () => {
    installFakeFetch(() => new Response('# Ponytail\nMy own rules.', { status: 200 }));
    await importSkillFromUrl('https://skills.example/ponytail.md');
    const skills = loadSkills();
    expect(skills.map((s) => s.id)).toEqual(['ui-ux-pro-max', 'ponytail']);
    expect(skills[1]).toMatchObject({
      name: BUILTIN_SKILLS[1].name,
      isBuiltin: true,
      promptContent: '# Ponytail\nMy own rules.',
    });
  });

  it('a second import of the same skill replaces the first', async () => {
    const texts = ['# Same\nv1', '# Same\nv2'];
    installFakeFetch(() => new Response(texts.shift(), { status: 200 }));
    await importSkillFromUrl('https://skills.example/a');
    await importSkillFromUrl('https://skills.example/b');
    expect(loadSkills().filter((s) => s.id === 'same')).toMatchObject([{ promptContent: '# Same\nv2' }]);
  });

  it.each<[string, string, () => void]>([
    ['an empty address', 'Please enter a valid GitHub URL or SKILL.md link', () => {}],
    ['a network failure', 'Could not fetch skill: Failed to fetch', () => installFakeFetch(networkDown)],
    [
      'a failure without a message',
      'Could not fetch skill: Network error',
      () =>
        installFakeFetch(() => {
          throw new TypeError('');
        }),
    ],
    [
      'a text over 256 KiB',
      'Could not fetch skill: content too large (more than 256 KiB)',
      () => installFakeFetch(() => new Response('x'.repeat(MAX_SKILL_BYTES + 1), { status: 200 })),
    ],
  ])('fails visibly for %s and stores nothing', async (_what, message, setUp) => {
    setUp();
    await expect(importSkillFromUrl(message.startsWith('Please') ? '   ' : 'https://skills.example/x')).rejects.toThrow(
      message,
    );
    expect(localStorage.getItem('vexal_ide_skills')).toBeNull();
  });

  it('gives up after 30 s without an answer', async () => {
    vi.useFakeTimers();
    installFakeFetch(never);
    const outcome = importSkillFromUrl('https://skills.example/x').catch((e: Error) => e.message);
    await vi.advanceTimersByTimeAsync(30000);
    expect(await outcome).toBe('Could not fetch skill: no answer within 30 seconds');
  });

  it('refuses a skill that the active skills cannot take beside them, and keeps nothing', async () => {
    loadSkills();
    // 2 KiB under the fetch limit: alone it fits, beside the two built-ins it does not.
    installFakeFetch(() => new Response(`# Huge\n${'x'.repeat(MAX_SKILL_BYTES - 2048)}`, { status: 200 }));
    await expect(importSkillFromUrl('https://skills.example/huge')).rejects.toThrow(
      /^Could not install skill: "Huge" does not fit beside the active skills: together they would take 257\.3 KiB, more than the 256 KiB they may take\. Switch another skill off first\.$/,
    );
    expect(loadSkills().map((s) => s.id)).toEqual(['ui-ux-pro-max', 'ponytail']);
  });

  it('fails when storage refuses the skill, instead of reporting it installed', async () => {
    loadSkills();
    installFakeFetch(() => new Response('# Big\nrules', { status: 200 }));
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new DOMException('quota', 'QuotaExceededError');
    });
    await expect(importSkillFromUrl('https://skills.example/big')).rejects.toThrow(
      'Could not save skill: browser storage is full',
    );
    vi.mocked(Storage.prototype.setItem).mockRestore();
    expect(loadSkills().map((s) => s.id)).toEqual(['ui-ux-pro-max', 'ponytail']);
  });
});
