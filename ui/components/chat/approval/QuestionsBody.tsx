'use client';

// The questions of a card, one visible at a time: a track of all questions
// inside a viewport as high as the current one, slid to it. Only the slide
// moves the track: the viewport clips without scrolling, and focus moves
// without scrolling, since a scroll on top of the slide shows the wrong part.

import { type KeyboardEvent, type RefObject, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { joinClassNames } from '@/lib/cn';
import styles from './ApprovalCard.module.css';
import type { CardQuestion, QuestionsState } from './use-questions';

const letter = (i: number) => String.fromCharCode(65 + (i % 26)) + (i >= 26 ? String(Math.floor(i / 26)) : '');

type Props = {
  questions: CardQuestion[];
  state: QuestionsState;
  reducedMotion: boolean;
  onSubmit: (answers: Map<string, string>) => void;
};

export function QuestionsBody({ questions, state, reducedMotion, onSubmit }: Props) {
  const { current, answers } = state;
  const questionEls = useRef<(HTMLDivElement | null)[]>([]);
  const fieldEls = useRef<(HTMLInputElement | null)[]>([]);
  const [box, setBox] = useState<{ height: number; offset: number } | null>(null);
  const [animate, setAnimate] = useState(false);
  const measuredOnce = useRef(false);
  const lastShape = useRef<{ current: number; questions: CardQuestion[] } | null>(null);

  // Measured before painting whenever the question, the list or the answers
  // change; once more a frame later when the question or the list changed.
  // biome-ignore lint/correctness/useExhaustiveDependencies: answers change the current question's height
  useLayoutEffect(() => {
    const measure = () => {
      const el = questionEls.current[current];
      if (!el) return;
      setBox({ height: el.offsetHeight, offset: el.offsetTop });
    };
    measure();
    if (measuredOnce.current) setAnimate(true);
    measuredOnce.current = true;
    const shapeChanged =
      !lastShape.current || lastShape.current.current !== current || lastShape.current.questions !== questions;
    lastShape.current = { current, questions };
    if (!shapeChanged) return;
    const frame = requestAnimationFrame(measure);
    return () => cancelAnimationFrame(frame);
  }, [current, questions, answers]);

  const transitions = animate && !reducedMotion;
  const focusFieldSoon = (index: number) => {
    requestAnimationFrame(() => fieldEls.current[index]?.focus({ preventScroll: true }));
  };

  const onRowKey = (e: KeyboardEvent<HTMLDivElement>, run: () => void) => {
    if (e.target !== e.currentTarget) return;
    if (e.key === 'Enter' || e.key === ' ') {
      if (e.key === ' ') e.preventDefault();
      run();
    }
  };

  return (
    <div
      className={styles.viewport}
      data-testid="question-viewport"
      style={{
        height: box ? box.height + 2 : undefined,
        transition: transitions ? 'height 0.36s cubic-bezier(.22,1,.36,1)' : 'none',
      }}
    >
      <div
        className={styles.track}
        style={{
          transform: `translate3d(0, ${-(box?.offset ?? 0)}px, 0)`,
          transition: transitions ? 'transform 0.36s cubic-bezier(.22,1,.36,1)' : 'none',
        }}
      >
        {questions.map((q, qi) => {
          const isCurrent = qi === current;
          const free = state.isFree(q);
          const answer = answers.get(q.id);
          return (
            <div
              key={`${q.id}-${qi}`}
              ref={(el) => {
                questionEls.current[qi] = el;
              }}
              className={joinClassNames(styles.question, !isCurrent && styles.questionHidden)}
              aria-hidden={!isCurrent}
              inert={!isCurrent}
            >
              <div className={styles.prompt}>{q.prompt}</div>
              <div role="radiogroup" aria-label={q.prompt} className={styles.options}>
                {q.options.map((option, oi) => {
                  const selected = !free && answer === option;
                  return (
                    <div
                      key={oi}
                      role="radio"
                      aria-checked={selected}
                      tabIndex={isCurrent ? 0 : -1}
                      className={joinClassNames(styles.option, selected && styles.selected)}
                      onClick={() => state.chooseOption(qi, option)}
                      onKeyDown={(e) => onRowKey(e, () => state.chooseOption(qi, option))}
                    >
                      <span className={styles.key}>{letter(oi)}</span>
                      <span>{option}</span>
                    </div>
                  );
                })}
                <div
                  role="radio"
                  aria-checked={free}
                  tabIndex={isCurrent ? 0 : -1}
                  className={joinClassNames(styles.option, styles.free, free && styles.selected)}
                  onClick={() => {
                    if (!isCurrent) return;
                    state.activateFree(qi);
                    focusFieldSoon(qi);
                  }}
                  onKeyDown={(e) =>
                    onRowKey(e, () => {
                      state.activateFree(qi);
                      focusFieldSoon(qi);
                    })
                  }
                >
                  <span className={styles.key}>{letter(q.options.length)}</span>
                  <input
                    ref={(el) => {
                      fieldEls.current[qi] = el;
                    }}
                    className={styles.field}
                    placeholder="Something else…"
                    aria-label={`Custom answer for: ${q.prompt}`}
                    tabIndex={isCurrent && free ? 0 : -1}
                    value={state.fieldText(q)}
                    onChange={(e) => state.typeFree(qi, e.target.value)}
                    onKeyDown={(e) => {
                      // The field's keys are its own, not the card's.
                      e.stopPropagation();
                      if (e.key !== 'Enter') return;
                      e.preventDefault();
                      const submitted = state.commitFree(qi, e.currentTarget.value);
                      if (submitted) onSubmit(submitted);
                    }}
                  />
                </div>
              </div>
            </div>
          );
        })}
      </div>
      <FocusKeeper current={current} questionEls={questionEls} />
    </div>
  );
}

// Moving on while the focus sat in the previous question would leave it on
// an element that is now hidden; it follows to the new question's first row.
function FocusKeeper({ current, questionEls }: { current: number; questionEls: RefObject<(HTMLDivElement | null)[]> }) {
  const previous = useRef(current);
  useEffect(() => {
    if (previous.current === current) return;
    const old = questionEls.current[previous.current];
    previous.current = current;
    if (old && document.activeElement && old.contains(document.activeElement)) {
      questionEls.current[current]?.querySelector<HTMLElement>('[role="radio"]')?.focus({ preventScroll: true });
    }
  }, [current, questionEls]);
  return null;
}
