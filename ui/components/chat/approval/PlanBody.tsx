'use client';

// The plan card's body: headline and summary, then the to-do well with the
// first steps and the rest folded away.

import { ListChecks } from 'lucide-react';
import { useLayoutEffect, useRef, useState } from 'react';
import styles from './ApprovalCard.module.css';
import { TodoIcon } from './TodoIcon';
import { planStepLabel } from './plan-step-label';

export type CardPlanStep = { id: string; title: string; detail?: string };

type Props = {
  plan: CardPlanStep[];
  planTitle: string;
  planSummary: string;
  previewCount: number;
  expanded: boolean;
  onToggle: () => void;
  reducedMotion: boolean;
};

function Steps({ steps }: { steps: CardPlanStep[] }) {
  return (
    <ul className={styles.steps}>
      {steps.map((step, i) => (
        <li key={`${step.id}-${i}`} className={styles.step}>
          <span className={styles.stepIcon}>
            <TodoIcon />
          </span>
          <span>{planStepLabel(step.title)}</span>
        </li>
      ))}
    </ul>
  );
}

export function PlanBody({ plan, planTitle, planSummary, previewCount, expanded, onToggle, reducedMotion }: Props) {
  const shown = plan.slice(0, previewCount);
  const folded = plan.slice(previewCount);
  const fold = useRef<HTMLDivElement | null>(null);
  const [foldHeight, setFoldHeight] = useState(0);
  // biome-ignore lint/correctness/useExhaustiveDependencies: the folded list's height follows its steps
  useLayoutEffect(() => {
    setFoldHeight(fold.current?.scrollHeight ?? 0);
  }, [expanded, folded.length]);

  return (
    <>
      <div className={styles.planIntro}>
        <div className={styles.headline}>{planTitle}</div>
        <div className={styles.summary}>{planSummary}</div>
      </div>
      <div className={styles.well}>
        <div className={styles.wellHead}>
          <ListChecks />
          <span className={styles.wellTitle}>To-dos</span>
          <span className={styles.count}>{plan.length}</span>
        </div>
        <Steps steps={shown} />
        {folded.length > 0 && (
          <>
            <div
              ref={fold}
              className={styles.foldSection}
              data-testid="plan-fold"
              aria-hidden={!expanded}
              inert={!expanded}
              style={{
                height: expanded ? foldHeight || 'auto' : 0,
                opacity: expanded ? 1 : 0,
                transition: reducedMotion ? 'none' : undefined,
              }}
            >
              <Steps steps={folded} />
            </div>
            <button type="button" className={styles.foldRow} onClick={onToggle} aria-expanded={expanded}>
              <span className={styles.foldGlyph} aria-hidden="true">
                {expanded ? (
                  <span className={styles.bar} />
                ) : (
                  <>
                    <span />
                    <span />
                    <span />
                  </>
                )}
              </span>
              {expanded ? 'Show less' : `${folded.length} more`}
            </button>
          </>
        )}
      </div>
    </>
  );
}
