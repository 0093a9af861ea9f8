'use client';

// The card under the conversation that asks the user for something the last
// answer requested: answers to questions, leave to run a command, or approval
// of a plan (which approves itself after 30 seconds unless cancelled). It
// reports only through its two callbacks.

import {
  ChevronDown,
  ChevronUp,
  CornerDownLeft,
  Download,
  ListTodo,
  Maximize2,
  MessageCircleQuestion,
  Terminal,
} from 'lucide-react';
import { type KeyboardEvent, useEffect, useRef, useState } from 'react';
import { joinClassNames } from '@/lib/cn';
import { SAVED_NOTICE, SAVED_NOTICE_MS, saveTextFile } from '../save-text-file';
import styles from './ApprovalCard.module.css';
import { type CardPlanStep, PlanBody } from './PlanBody';
import { PlanCountdown } from './PlanCountdown';
import { QuestionsBody } from './QuestionsBody';
import { RollingNumber } from './RollingNumber';
import { planStepLabel } from './plan-step-label';
import { type CardQuestion, useQuestions } from './use-questions';
import { useReducedMotion } from './use-reduced-motion';

export type { CardPlanStep, CardQuestion };
export type ApprovalVariant = 'questions' | 'command' | 'plan';
export type ApprovalResult = { answers: Map<string, string> };

export type ApprovalCardProps = {
  variant?: ApprovalVariant;
  questions?: CardQuestion[];
  command?: string;
  cwd?: string;
  plan?: CardPlanStep[];
  planTitle?: string;
  planSummary?: string;
  planPreviewCount?: number;
  title?: string;
  approveLabel?: string;
  rejectLabel?: string;
  /** Questions: called with the answers; command and plan: without an argument. */
  onApprove?: (result?: ApprovalResult) => void;
  onReject?: () => void;
  className?: string;
  /** Whether a plan approves itself after the countdown (not for a card restored from history). */
  autoApprove?: boolean;
};

const TITLES = { questions: 'Questions', command: 'Run this command?', plan: 'Plan Overview' } as const;
const APPROVE = { questions: 'Continue', command: 'Run', plan: 'Approve' } as const;
const EMPTY_QUESTIONS: CardQuestion[] = [];
const EMPTY_PLAN: CardPlanStep[] = [];

function planAsMarkdown(title: string, summary: string, plan: CardPlanStep[]): string {
  const steps = plan.map((s) => `- [ ] ${planStepLabel(s.title)}${s.detail ? ` — ${s.detail}` : ''}`);
  return `# ${title}\n\n${summary}\n\n${steps.join('\n')}\n`;
}

export function ApprovalCard({
  variant = 'questions',
  questions = EMPTY_QUESTIONS,
  command = '',
  cwd = '',
  plan = EMPTY_PLAN,
  planTitle = '',
  planSummary = '',
  planPreviewCount = 3,
  title,
  approveLabel,
  rejectLabel,
  onApprove,
  onReject,
  className,
  autoApprove = true,
}: ApprovalCardProps) {
  const reducedMotion = useReducedMotion();
  const state = useQuestions(questions);
  const [planExpanded, setPlanExpanded] = useState(false);
  const primaryRef = useRef<HTMLButtonElement | null>(null);
  const secondaryRef = useRef<HTMLButtonElement | null>(null);
  const approvedByUser = useRef(false);
  const [saved, setSaved] = useState(false);
  const savedTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(
    () => () => {
      if (savedTimer.current) clearTimeout(savedTimer.current);
    },
    [],
  );
  const downloadPlan = () => {
    saveTextFile('plan.md', planAsMarkdown(planTitle, planSummary, plan));
    setSaved(true);
    if (savedTimer.current) clearTimeout(savedTimer.current);
    savedTimer.current = setTimeout(() => setSaved(false), SAVED_NOTICE_MS);
  };
  const previewCount = Math.max(0, Number.isFinite(planPreviewCount) ? Math.floor(planPreviewCount) : 3);

  const submitAnswers = (answers: Map<string, string>) => {
    if (!questions.every((q) => (answers.get(q.id) ?? '').trim() !== '')) return;
    onApprove?.({ answers });
  };

  const submit = () => {
    if (variant === 'questions') {
      submitAnswers(state.answers);
      return;
    }
    approvedByUser.current = true;
    onApprove?.();
  };

  const onCardKey = (e: KeyboardEvent<HTMLDivElement>) => {
    if (variant !== 'questions' || e.key !== 'Enter') return;
    const t = e.target as HTMLElement;
    if (t === primaryRef.current || t === secondaryRef.current) return;
    if (t.tagName === 'INPUT' || t.tagName === 'TEXTAREA') return;
    if (state.current !== state.count - 1 || !state.allAnswered) return;
    e.preventDefault();
    submitAnswers(state.answers);
  };

  const icon =
    variant === 'questions' ? <MessageCircleQuestion /> : variant === 'command' ? <Terminal /> : <ListTodo />;
  const tileClass =
    variant === 'questions' ? styles.tileQuestions : variant === 'command' ? styles.tileCommand : styles.tilePlan;

  return (
    <div
      className={joinClassNames(styles.card, reducedMotion && styles.reduced, className)}
      data-testid="approval-card"
      data-variant={variant}
      onKeyDown={onCardKey}
    >
      <div className={styles.head}>
        <span className={joinClassNames(styles.tile, tileClass)}>{icon}</span>
        <span className={styles.title}>{title ?? TITLES[variant]}</span>
        {variant === 'plan' && (
          <>
            {saved && (
              <span role="status" className={styles.savedNotice}>
                {SAVED_NOTICE}
              </span>
            )}
            <button
              type="button"
              className={styles.headButton}
              aria-label="Download plan"
              title="Download plan"
              onClick={downloadPlan}
            >
              <Download />
            </button>
            <button
              type="button"
              className={styles.headButton}
              aria-label="Expand plan"
              title="Expand plan"
              onClick={() => setPlanExpanded(true)}
            >
              <Maximize2 />
            </button>
          </>
        )}
      </div>

      {variant === 'questions' && (
        <QuestionsBody questions={questions} state={state} reducedMotion={reducedMotion} onSubmit={submitAnswers} />
      )}
      {variant === 'command' && (
        <div className={styles.commandBlock}>
          <div className={styles.cwd}>{cwd}</div>
          <div className={styles.command}>{command}</div>
        </div>
      )}
      {variant === 'plan' && (
        <PlanBody
          plan={plan}
          planTitle={planTitle}
          planSummary={planSummary}
          previewCount={previewCount}
          expanded={planExpanded}
          onToggle={() => setPlanExpanded((v) => !v)}
          reducedMotion={reducedMotion}
        />
      )}

      <div className={styles.actions}>
        {variant === 'questions' && questions.length > 0 && (
          <div className={styles.pager} role="group" aria-label={`Question ${state.current + 1} of ${state.count}`}>
            <button
              type="button"
              className={styles.arrow}
              aria-label="Previous question"
              disabled={state.current === 0}
              onClick={() => state.goTo(state.current - 1)}
            >
              <ChevronUp />
            </button>
            <span className={styles.pagerBadge}>
              <RollingNumber value={String(state.current + 1)} /> / {state.count}
            </span>
            <button
              type="button"
              className={styles.arrow}
              aria-label="Next question"
              disabled={state.current >= state.count - 1}
              onClick={() => state.goTo(state.current + 1)}
            >
              <ChevronDown />
            </button>
          </div>
        )}
        {variant === 'plan' && autoApprove && (
          <PlanCountdown
            onElapsed={() => {
              if (!approvedByUser.current) onApprove?.();
            }}
          />
        )}
        <div className={styles.buttons}>
          <button
            ref={secondaryRef}
            type="button"
            className={joinClassNames(styles.button, styles.secondary)}
            onClick={() => onReject?.()}
          >
            {rejectLabel ?? (variant === 'plan' ? 'View Plan' : 'Skip')}
          </button>
          <button
            ref={primaryRef}
            type="button"
            className={joinClassNames(styles.button, styles.primary)}
            disabled={variant === 'questions' && !state.allAnswered}
            onClick={submit}
          >
            {approveLabel ?? APPROVE[variant]}
            <CornerDownLeft />
          </button>
        </div>
      </div>
    </div>
  );
}
