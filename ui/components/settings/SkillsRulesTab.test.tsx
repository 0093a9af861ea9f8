import { fireEvent, render, screen, within } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { loadSkills, SKILLS_STORAGE_KEY } from '@/lib/skills/store';
import { importedSkill } from '@/test-support/skills';
import { SkillsRulesTab, type SkillsRulesTabProps, sourceLinkText, withoutImportedSkill } from './SkillsRulesTab';

function setup(over: Partial<SkillsRulesTabProps> = {}) {
  const props: SkillsRulesTabProps = {
    skills: loadSkills(),
    setSkills: vi.fn(),
    skillUrl: '',
    setSkillUrl: vi.fn(),
    installSkill: vi.fn(async () => {}),
    installingSkill: false,
    skillError: null,
    toggleSkill: vi.fn(() => true),
    setDetailSkill: vi.fn(),
    onContextChanged: vi.fn(),
    ...over,
  };
  render(<SkillsRulesTab {...props} />);
  return props;
}

const cards = () => screen.getAllByTestId('skill-card');
const card = (name: string) => cards().find((c) => within(c).queryByText(name)) as HTMLElement;
const installButton = () => screen.getByRole('button', { name: 'Install' }) as HTMLButtonElement;
const field = () => screen.getByLabelText('Skill address') as HTMLInputElement;

describe('SkillsRulesTab', () => {
  it('with the two built-ins: "2 / 2 Enabled", their chips, and no uninstall', () => {
    setup();
    expect(screen.getByTestId('skills-enabled-chip').textContent).toBe('2 / 2 Enabled');
    expect(cards()).toHaveLength(2);
    expect(screen.queryByTitle('Uninstall Skill')).toBeNull();
    const design = card('UI/UX Pro Max');
    for (const chip of ['v2.5.0', 'DESIGN', 'Built-in']) expect(within(design).getByText(chip)).toBeTruthy();
    expect(
      screen.getByPlaceholderText(/^https:\/\/github\.com\/owner\/skill-repo or raw SKILL\.md link$/),
    ).toBeTruthy();
  });

  it('a disabled skill is dimmed and counts out of the chip; an imported one can be uninstalled', () => {
    setup({ skills: [...loadSkills(), importedSkill({ enabled: false })] });
    expect(screen.getByTestId('skills-enabled-chip').textContent).toBe('2 / 3 Enabled');
    const off = card('Team Rules');
    expect(off.className).toContain('opacity-60');
    expect(card('UI/UX Pro Max').className).not.toContain('opacity-60');
    expect(within(off).getByRole('button', { name: 'Disabled' })).toBeTruthy();
    expect(within(off).getByTitle('Uninstall Skill')).toBeTruthy();
    expect(within(off).getByText('CUSTOM')).toBeTruthy();
  });

  it('a refused switch shows its reason on that skill’s card only', () => {
    setup({ skillRefusal: { id: 'ponytail', reason: 'It does not fit.' } });
    expect(within(card('Ponytail (Pragmatic Senior Coder)')).getByRole('alert').textContent).toBe('It does not fit.');
    expect(within(card('UI/UX Pro Max')).queryByRole('alert')).toBeNull();
  });

  it('the switch toggles by id and "Rules" opens the overlay with that skill', () => {
    const props = setup();
    const ponytail = card('Ponytail (Pragmatic Senior Coder)');
    fireEvent.click(within(ponytail).getByRole('button', { name: 'Active' }));
    expect(props.toggleSkill).toHaveBeenCalledWith('ponytail');
    fireEvent.click(within(ponytail).getByTitle('View Skill Instructions & Rules'));
    expect(props.setDetailSkill).toHaveBeenCalledWith(expect.objectContaining({ id: 'ponytail' }));
  });

  it('uninstall drops the imported skill from the store, keeps the built-ins and reports the change', () => {
    const stored = [...loadSkills(), importedSkill()];
    localStorage.setItem(SKILLS_STORAGE_KEY, JSON.stringify(stored));
    const props = setup({ skills: stored });
    fireEvent.click(within(card('Team Rules')).getByTitle('Uninstall Skill'));
    expect(loadSkills().map((s) => s.id)).toEqual(['ui-ux-pro-max', 'ponytail']);
    expect(props.setSkills).toHaveBeenCalledWith(loadSkills());
    expect(props.onContextChanged).toHaveBeenCalledTimes(1);
  });

  it('uninstalling never drops a built-in skill, even one that shares the id', () => {
    const list = [...loadSkills(), importedSkill({ id: 'ponytail' })];
    expect(withoutImportedSkill(list, 'ponytail').map((s) => [s.id, s.isBuiltin])).toEqual([
      ['ui-ux-pro-max', true],
      ['ponytail', true],
    ]);
  });

  describe('install field', () => {
    it('blank: Enter does nothing and the button stays disabled', () => {
      const props = setup({ skillUrl: '   ' });
      fireEvent.keyDown(field(), { key: 'Enter' });
      expect(installButton().disabled).toBe(true);
      expect(props.installSkill).not.toHaveBeenCalled();
    });

    it('typing writes the field; Enter or the button installs', () => {
      const props = setup({ skillUrl: 'https://github.com/acme/team-rules' });
      fireEvent.change(field(), { target: { value: 'https://x.test/SKILL.md' } });
      expect(props.setSkillUrl).toHaveBeenCalledWith('https://x.test/SKILL.md');
      fireEvent.keyDown(field(), { key: 'Enter' });
      fireEvent.click(installButton());
      expect(props.installSkill).toHaveBeenCalledTimes(2);
    });

    it('while installing neither the button nor Enter starts a second import', () => {
      const props = setup({ skillUrl: 'https://x.test/SKILL.md', installingSkill: true });
      expect(installButton().disabled).toBe(true);
      fireEvent.keyDown(field(), { key: 'Enter' });
      expect(props.installSkill).not.toHaveBeenCalled();
    });

    it('an error shows in red above the note', () => {
      setup({ skillError: 'Could not fetch skill: Failed to fetch skill content (HTTP 404)' });
      expect(screen.getByRole('alert').textContent).toBe(
        'Could not fetch skill: Failed to fetch skill content (HTTP 404)',
      );
      expect(screen.getByText(/Supports standard skill directories with a/).textContent).toBe(
        'Supports standard skill directories with a SKILL.md or README.md.',
      );
    });
  });

  it.each([
    ['https://github.com/acme/team-rules', 'acme/team-rules'],
    ['http://www.github.com/acme/x/tree/main/skills/y', 'acme/x/tree/main/skills/y'],
    ['https://raw.githubusercontent.com/acme/x/main/SKILL.md', 'raw.githubusercontent.com/acme/x/main/SKILL.md'],
    ['https://www.example.com/skills/SKILL.md', 'example.com/skills/SKILL.md'],
  ])('the source %s reads %s', (url, text) => {
    expect(sourceLinkText(url)).toBe(text);
  });

  it('the source opens outside the page; a skill without a source has no link', () => {
    setup({ skills: [importedSkill(), importedSkill({ id: 'local', name: 'Local', sourceUrl: '' })] });
    const link = within(card('Team Rules')).getByRole('link') as HTMLAnchorElement;
    expect(link.textContent).toBe('acme/team-rules');
    expect(link.getAttribute('href')).toBe('https://github.com/acme/team-rules');
    expect(link.target).toBe('_blank');
    expect(link.rel).toBe('noreferrer');
    expect(within(card('Local')).queryByRole('link')).toBeNull();
  });
});
