'use client';

// The Skills & Rules tab: install a skill from an address, and the installed
// skills with their switches, their rules and, for imported ones, uninstall.
// It renders the settings dialog's state; uninstalling is its own action.

import { Blocks, ExternalLink, Eye, FileCode, LoaderCircle, Plus, Trash2 } from 'lucide-react';
import type { Dispatch, SetStateAction } from 'react';
import { joinClassNames } from '@/lib/cn';
import { CODE_HOST } from '@/lib/skills/source';
import { loadSkills, saveSkills } from '@/lib/skills/store';
import type { Skill } from '@/lib/types';

export type SkillsRulesTabProps = {
  skills: Skill[];
  setSkills: Dispatch<SetStateAction<Skill[]>>;
  skillUrl: string;
  setSkillUrl: Dispatch<SetStateAction<string>>;
  installSkill: () => Promise<void>;
  installingSkill: boolean;
  skillError: string | null;
  /** The skill that could not be switched on, and why. */
  skillRefusal?: { id: string; reason: string } | null;
  toggleSkill: (id: string) => boolean;
  setDetailSkill: Dispatch<SetStateAction<Skill | null>>;
  onContextChanged: () => void;
};

/** A source address as the card shows it: no scheme, no "www.", and a code-host repository as owner/repository. */
export function sourceLinkText(sourceUrl: string): string {
  return sourceUrl.replace(/^https?:\/\/(?:www\.)?/i, '').replace(`${CODE_HOST}/`, '');
}

/** The stored skills without the imported ones of that id; built-in skills stay. */
export function withoutImportedSkill(list: readonly Skill[], id: string): Skill[] {
  return list.filter((s) => s.id !== id || s.isBuiltin);
}

function SkillCard({
  skill,
  refusal,
  toggleSkill,
  setDetailSkill,
  uninstallSkill,
}: {
  skill: Skill;
  refusal: string | null;
  toggleSkill: (id: string) => boolean;
  setDetailSkill: SkillsRulesTabProps['setDetailSkill'];
  uninstallSkill: (id: string) => void;
}) {
  const enabled = skill.enabled === true;
  return (
    <div
      data-testid="skill-card"
      data-enabled={enabled}
      className={joinClassNames(
        'flex items-start gap-3 rounded-xl border p-3 transition-opacity',
        enabled ? 'border-white/15 bg-[var(--bg-elevated)]' : 'border-[var(--border)] bg-[var(--bg-input)] opacity-60',
      )}
    >
      <FileCode size={16} className="mt-0.5 shrink-0 text-[var(--text-muted)]" />
      <div className="min-w-0 flex-1">
        <div className="flex flex-wrap items-center gap-1.5">
          <span className="text-[13px] font-medium">{skill.name}</span>
          {skill.version ? (
            <span className="rounded bg-white/5 px-1.5 py-px font-mono text-[10px] text-[var(--text-muted)]">
              v{skill.version}
            </span>
          ) : null}
          {skill.category ? (
            <span className="rounded bg-white/5 px-1.5 py-px font-mono text-[10px] text-[var(--text-muted)]">
              {skill.category.toUpperCase()}
            </span>
          ) : null}
          {skill.isBuiltin ? (
            <span className="rounded bg-[var(--accent)]/10 px-1.5 py-px font-mono text-[10px] text-[var(--accent)]">
              Built-in
            </span>
          ) : null}
        </div>
        <p className="mt-1 line-clamp-2 text-[12px] text-[var(--text-muted)]">{skill.description}</p>
        {refusal ? (
          <p role="alert" className="mt-1 text-[12px] text-rose-400">
            {refusal}
          </p>
        ) : null}
        {skill.sourceUrl ? (
          <a
            href={skill.sourceUrl}
            target="_blank"
            rel="noreferrer"
            className="mt-1 inline-flex max-w-full items-center gap-1 font-mono text-[11px] text-[var(--text-dim)] hover:text-[var(--accent)]"
          >
            <ExternalLink size={11} className="shrink-0" />
            <span className="truncate">{sourceLinkText(skill.sourceUrl)}</span>
          </a>
        ) : null}
      </div>
      <div className="flex shrink-0 items-center gap-1.5">
        <button
          type="button"
          title="View Skill Instructions & Rules"
          onClick={() => setDetailSkill(skill)}
          className="flex items-center gap-1 rounded-md border border-[var(--border)] px-2 py-1 text-[12px] text-[var(--text-muted)] hover:border-white/20 hover:text-[var(--text)]"
        >
          <Eye size={12} />
          Rules
        </button>
        <button
          type="button"
          aria-pressed={enabled}
          onClick={() => toggleSkill(skill.id)}
          className={joinClassNames(
            'rounded-md px-2 py-1 text-[12px] font-medium',
            enabled
              ? 'bg-white text-[var(--accent-foreground)]'
              : 'bg-white/5 text-[var(--text-dim)] hover:text-[var(--text)]',
          )}
        >
          {enabled ? 'Active' : 'Disabled'}
        </button>
        {skill.isBuiltin ? null : (
          <button
            type="button"
            title="Uninstall Skill"
            aria-label="Uninstall Skill"
            onClick={() => uninstallSkill(skill.id)}
            className="rounded-md p-1.5 text-[var(--text-dim)] hover:bg-rose-500/10 hover:text-rose-400"
          >
            <Trash2 size={13} />
          </button>
        )}
      </div>
    </div>
  );
}

export function SkillsRulesTab({
  skills,
  setSkills,
  skillUrl,
  setSkillUrl,
  installSkill,
  installingSkill,
  skillError,
  skillRefusal = null,
  toggleSkill,
  setDetailSkill,
  onContextChanged,
}: SkillsRulesTabProps) {
  const enabledCount = skills.filter((s) => s.enabled === true).length;
  const canInstall = !installingSkill && skillUrl.trim() !== '';

  // From the store, not the state: another view may have changed it.
  const uninstallSkill = (id: string) => {
    const next = withoutImportedSkill(loadSkills(), id);
    saveSkills(next);
    setSkills(next);
    onContextChanged();
  };

  return (
    <div className="flex flex-col gap-6">
      <div className="flex items-start justify-between gap-4">
        <div>
          <h2 className="flex items-center gap-2 font-serif text-2xl">
            <Blocks size={20} className="text-[var(--text-muted)]" />
            Workflow Skills &amp; Rules
          </h2>
          <p className="mt-1 text-[13px] text-[var(--text-muted)]">
            Contextual engineering guidelines, design systems, and workflow rules loaded into Vexal.
          </p>
        </div>
        <span
          data-testid="skills-enabled-chip"
          className="shrink-0 rounded-full border border-[var(--border)] bg-[var(--bg-elevated)] px-2.5 py-1 font-mono text-[11px] text-[var(--text-muted)]"
        >
          {`${enabledCount} / ${skills.length} Enabled`}
        </span>
      </div>

      <div className="flex flex-col gap-2 rounded-xl border border-[var(--border)] bg-[var(--bg-elevated)] p-4">
        <div className="flex items-center gap-2 text-[13px] font-medium">
          <Plus size={14} className="text-[var(--accent)]" />
          Install Skill from GitHub / Git Repository
        </div>
        <div className="flex gap-2">
          <input
            aria-label="Skill address"
            className="min-w-0 flex-1 rounded-lg border border-[var(--border)] bg-[var(--bg-input)] px-3 py-2 font-mono text-[12px] outline-none placeholder:text-[var(--text-dim)] focus:border-[var(--accent)]/60"
            placeholder={`https://${CODE_HOST}/owner/skill-repo or raw SKILL.md link`}
            value={skillUrl}
            onChange={(e) => setSkillUrl(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter' && canInstall) void installSkill();
            }}
          />
          <button
            type="button"
            disabled={!canInstall}
            onClick={() => void installSkill()}
            className="flex shrink-0 items-center gap-1.5 rounded-lg bg-[var(--accent)] px-3 py-1.5 text-[12px] font-medium text-[var(--accent-foreground)] hover:brightness-110 disabled:opacity-40"
          >
            {installingSkill ? <LoaderCircle size={13} className="animate-spin" /> : <Plus size={13} />}
            Install
          </button>
        </div>
        {skillError ? (
          <p role="alert" className="text-[12px] text-rose-400">
            {skillError}
          </p>
        ) : null}
        <p className="text-[11px] text-[var(--text-dim)]">
          Supports standard skill directories with a <code className="font-mono">SKILL.md</code> or{' '}
          <code className="font-mono">README.md</code>.
        </p>
      </div>

      <div className="flex flex-col gap-2">
        <div className="text-[11px] font-medium tracking-wider text-[var(--text-muted)] uppercase">
          Installed Skills
        </div>
        {skills.map((skill) => (
          <SkillCard
            key={skill.id}
            skill={skill}
            refusal={skillRefusal?.id === skill.id ? skillRefusal.reason : null}
            toggleSkill={toggleSkill}
            setDetailSkill={setDetailSkill}
            uninstallSkill={uninstallSkill}
          />
        ))}
      </div>
    </div>
  );
}

export default SkillsRulesTab;
