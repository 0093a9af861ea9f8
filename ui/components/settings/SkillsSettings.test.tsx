// The Skills & Rules tab and its overlay inside the real settings dialog, with
// the real skills store: what a user does there reaches the store, the badge,
// the chip and the active-skills block the workbench pushes to the backend.
import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { buildSkillsPrompt, loadSkills } from '@/lib/skills/store';
import { installFakeFetch } from '@/test-support/fake-host';
import { SettingsDialog } from './SettingsDialog';

const SKILL_ADDRESS = 'https://skills.example.test/acme/team-rules/SKILL.md';
const SKILL_TEXT = '# Team Rules\n\nAlways name the file you changed.\n';

function setup() {
  // The skill host answers its one file; everything else (nodes, bridge) is not found.
  installFakeFetch((req) =>
    req.url === SKILL_ADDRESS ? new Response(SKILL_TEXT) : new Response('not found', { status: 404 }),
  );
  const onClose = vi.fn();
  const onContextChanged = vi.fn();
  render(
    <SettingsDialog
      open
      initialTab="skills"
      onClose={onClose}
      onContextChanged={onContextChanged}
      email="dev@vexal.dev"
      plan="pro"
      token=""
    />,
  );
  return { onClose, onContextChanged };
}

const card = (name: string) =>
  screen.getAllByTestId('skill-card').find((c) => within(c).queryByText(name)) as HTMLElement;
const chip = () => screen.getByTestId('skills-enabled-chip').textContent;
const badge = () => screen.getByTestId('skills-badge').textContent;
const pressEscape = () => fireEvent.keyDown(window, { key: 'Escape' });

describe('Skills & Rules in the settings dialog', () => {
  it('switching a skill off on its card dims it, counts it out and drops it from the prompt block', () => {
    const { onContextChanged } = setup();
    expect(chip()).toBe('2 / 2 Enabled');
    expect(buildSkillsPrompt()).toContain('[SKILL: Ponytail (Pragmatic Senior Coder) (ponytail)]');

    fireEvent.click(within(card('Ponytail (Pragmatic Senior Coder)')).getByRole('button', { name: 'Active' }));
    expect(card('Ponytail (Pragmatic Senior Coder)').className).toContain('opacity-60');
    expect(chip()).toBe('1 / 2 Enabled');
    expect(badge()).toBe('1 Active');
    expect(onContextChanged).toHaveBeenCalledTimes(1);
    expect(buildSkillsPrompt()).not.toContain('ponytail');
    expect(buildSkillsPrompt()).toContain('[SKILL: UI/UX Pro Max (ui-ux-pro-max)]');
  });

  it('"Enable Skill" in the overlay of a disabled skill switches it on at once; Escape closes the overlay, then the dialog', () => {
    const { onClose } = setup();
    fireEvent.click(within(card('UI/UX Pro Max')).getByRole('button', { name: 'Active' }));
    fireEvent.click(within(card('UI/UX Pro Max')).getByTitle('View Skill Instructions & Rules'));
    const overlay = screen.getByRole('dialog', { name: 'UI/UX Pro Max' });
    expect(within(overlay).getByText('⚠️ This skill is currently disabled')).toBeTruthy();
    expect(within(overlay).getByTestId('skill-prompt').textContent).toMatch(
      /^=== SKILL: UI\/UX PRO MAX DESIGN INTELLIGENCE ===/,
    );

    fireEvent.click(within(overlay).getByRole('button', { name: 'Enable Skill' }));
    expect(within(overlay).getByText('✅ This skill is active in your chat context')).toBeTruthy();
    expect(loadSkills().find((s) => s.id === 'ui-ux-pro-max')?.enabled).toBe(true);
    expect(chip()).toBe('2 / 2 Enabled');

    pressEscape();
    expect(screen.queryByRole('dialog', { name: 'UI/UX Pro Max' })).toBeNull();
    expect(onClose).not.toHaveBeenCalled();
    pressEscape();
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it('a skill installed by address shows, counts and goes into the prompt; uninstalled, it is gone from all three', async () => {
    const { onContextChanged } = setup();
    const field = screen.getByLabelText('Skill address');
    fireEvent.change(field, { target: { value: SKILL_ADDRESS } });
    await act(async () => {
      fireEvent.keyDown(field, { key: 'Enter' });
    });
    expect(card('Team Rules')).toBeTruthy();
    expect((field as HTMLInputElement).value).toBe('');
    expect(chip()).toBe('3 / 3 Enabled');
    expect(onContextChanged).toHaveBeenCalledTimes(1);
    expect(buildSkillsPrompt()).toContain(
      '[SKILL: Team Rules (team-rules)]\n# Team Rules\n\nAlways name the file you changed.',
    );

    fireEvent.click(within(card('Team Rules')).getByTitle('Uninstall Skill'));
    expect(screen.queryByText('Team Rules')).toBeNull();
    expect(chip()).toBe('2 / 2 Enabled');
    expect(loadSkills().map((s) => s.id)).toEqual(['ui-ux-pro-max', 'ponytail']);
    expect(buildSkillsPrompt()).not.toContain('Team Rules');
    expect(onContextChanged).toHaveBeenCalledTimes(2);
  });

  it('a failed import shows why under the field and keeps the address for a correction', async () => {
    setup();
    const field = screen.getByLabelText('Skill address') as HTMLInputElement;
    const wrong = 'https://skills.example.test/acme/missing/SKILL.md';
    fireEvent.change(field, { target: { value: wrong } });
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: 'Install' }));
    });
    expect(screen.getByRole('alert').textContent).toBe(
      'Could not fetch skill: Failed to fetch skill content (HTTP 404)',
    );
    expect(field.value).toBe(wrong);
    expect(screen.getAllByTestId('skill-card')).toHaveLength(2);
  });
});
