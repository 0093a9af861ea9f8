// State of the questions card: one answer per question (in the order the
// questions received them), the free-answer rows, the current question and
// the short wait before an option moves on to the next question.

import { useCallback, useEffect, useRef, useState } from 'react';

export type CardQuestion = { id: string; prompt: string; options: string[] };

const ADVANCE_MS = 320;

export function useQuestions(questions: CardQuestion[]) {
  // A Map keeps insertion order, also for ids that look like numbers.
  const [answers, setAnswers] = useState<Map<string, string>>(() => new Map());
  const [otherMode, setOtherMode] = useState<Record<string, boolean>>({});
  const [customAnswers, setCustomAnswers] = useState<Record<string, string>>({});
  const [currentQuestion, setCurrentQuestion] = useState(0);
  const advanceTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  const count = questions.length;
  const current = Math.min(Math.max(currentQuestion, 0), Math.max(count - 1, 0));

  const cancelAdvance = useCallback(() => {
    if (advanceTimer.current) clearTimeout(advanceTimer.current);
    advanceTimer.current = null;
  }, []);
  useEffect(() => cancelAdvance, [cancelAdvance]);

  const withAnswer = (map: Map<string, string>, id: string, text: string) => {
    const next = new Map(map);
    const trimmed = text.trim();
    if (trimmed === '') next.delete(id);
    else next.set(id, trimmed);
    return next;
  };

  const isFree = (q: CardQuestion) => {
    const a = answers.get(q.id);
    return !!otherMode[q.id] || (a !== undefined && !q.options.includes(a));
  };

  const allAnswered = count > 0 && questions.every((q) => (answers.get(q.id) ?? '').trim() !== '');

  const goTo = (index: number) => {
    cancelAdvance();
    setCurrentQuestion(Math.min(Math.max(index, 0), Math.max(count - 1, 0)));
  };

  const chooseOption = (index: number, option: string) => {
    const q = questions[index];
    if (!q || index !== current) return;
    setOtherMode((m) => ({ ...m, [q.id]: false }));
    setAnswers((a) => {
      const next = new Map(a);
      next.set(q.id, option);
      return next;
    });
    if (index < count - 1) {
      cancelAdvance();
      advanceTimer.current = setTimeout(() => {
        advanceTimer.current = null;
        setCurrentQuestion(index + 1);
      }, ADVANCE_MS);
    }
  };

  const activateFree = (index: number) => {
    const q = questions[index];
    if (!q) return;
    cancelAdvance();
    setOtherMode((m) => ({ ...m, [q.id]: true }));
    setAnswers((a) => withAnswer(a, q.id, customAnswers[q.id] ?? ''));
  };

  const typeFree = (index: number, text: string) => {
    const q = questions[index];
    if (!q) return;
    setCustomAnswers((c) => ({ ...c, [q.id]: text }));
    setOtherMode((m) => ({ ...m, [q.id]: true }));
    setAnswers((a) => withAnswer(a, q.id, text));
  };

  /** Enter in a free-answer field: the answers to submit when it was the last question, else null. */
  const commitFree = (index: number, text: string): Map<string, string> | null => {
    const q = questions[index];
    if (!q || text.trim() === '') return null;
    const next = withAnswer(answers, q.id, text);
    setAnswers(next);
    setOtherMode((m) => ({ ...m, [q.id]: true }));
    if (index < count - 1) {
      goTo(index + 1);
      return null;
    }
    return next;
  };

  /** What the free-answer field of a question shows. */
  const fieldText = (q: CardQuestion) => {
    if (Object.hasOwn(customAnswers, q.id)) return customAnswers[q.id];
    const a = answers.get(q.id);
    return isFree(q) && a !== undefined && !q.options.includes(a) ? a : '';
  };

  return {
    answers,
    current,
    count,
    allAnswered,
    isFree,
    fieldText,
    goTo,
    chooseOption,
    activateFree,
    typeFree,
    commitFree,
    cancelAdvance,
  };
}

export type QuestionsState = ReturnType<typeof useQuestions>;
