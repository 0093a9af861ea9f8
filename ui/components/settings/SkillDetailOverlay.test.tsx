import { fireEvent, render, screen, within } from '@testing-library/react';
import { useState } from 'react';
import { describe, expect, it, vi } from 'vitest';
import type { Skill } from '@/lib/types';
import { importedSkill } from '@/test-support/skills';
import { SkillDetailOverlay } from './SkillDetailOverlay';

// The dialog owns the shown skill; a small holder stands in for it.
function OverlayHolder({
  skill,
  toggleSkill,
  refusal,
}: {
  skill: Skill;
  toggleSkill: (id: string) => boolean;
  refusal?: string;
}) {
  const [detail, setDetail] = useState<Skill | null>(skill);
  return detail ? (
    <SkillDetailOverlay detailSkill={detail} setDetailSkill={setDetail} toggleSkill={toggleSkill} refusal={refusal} />
  ) : (
    <p>closed</p>
  );
}

describe('SkillDetailOverlay', () => {
  it('shows the skill with its prompt as written, and 📦 when it has no icon', () => {
    render(<OverlayHolder skill={importedSkill({ icon: '' })} toggleSkill={vi.fn(() => true)} />);
    const dialog = screen.getByRole('dialog', { name: 'Team Rules' });
    expect(within(dialog).getByText('📦')).toBeTruthy();
    expect(within(dialog).getByText('team-rules')).toBeTruthy();
    expect(within(dialog).getByText('System Context & Guidelines (Injected into AI)')).toBeTruthy();
    expect(screen.getByTestId('skill-prompt').textContent).toBe('# Team Rules\n  keep it short');
    expect(screen.getByText('✅ This skill is active in your chat context')).toBeTruthy();
  });

  it('"Enable Skill" toggles the skill and the footer follows at once; "Disable Skill" goes back', () => {
    const toggleSkill = vi.fn(() => true);
    render(<OverlayHolder skill={importedSkill({ enabled: false })} toggleSkill={toggleSkill} />);
    expect(screen.getByText('⚠️ This skill is currently disabled')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Enable Skill' }));
    expect(screen.getByText('✅ This skill is active in your chat context')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Disable Skill' }));
    expect(screen.getByText('⚠️ This skill is currently disabled')).toBeTruthy();
    expect(toggleSkill.mock.calls).toEqual([['team-rules'], ['team-rules']]);
  });

  it('a skill the active skills cannot take stays disabled, and the footer says why', () => {
    const toggleSkill = vi.fn(() => false);
    render(
      <OverlayHolder skill={importedSkill({ enabled: false })} toggleSkill={toggleSkill} refusal="It does not fit." />,
    );
    fireEvent.click(screen.getByRole('button', { name: 'Enable Skill' }));
    expect(toggleSkill).toHaveBeenCalledWith('team-rules');
    expect(screen.getByRole('button', { name: 'Enable Skill' })).toBeTruthy();
    expect(screen.getByRole('alert').textContent).toBe('It does not fit.');
  });

  it.each(['Close', 'Done'])('"%s" closes it', (name) => {
    render(<OverlayHolder skill={importedSkill()} toggleSkill={vi.fn(() => true)} />);
    fireEvent.click(screen.getByRole('button', { name }));
    expect(screen.getByText('closed')).toBeTruthy();
  });
});
