'use client';

// The plan card's automatic approval: 30 seconds counted down on a ring that
// fills clockwise, approving once at 0 unless it was cancelled.

import { X } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { joinClassNames } from '@/lib/cn';
import styles from './ApprovalCard.module.css';
import { RollingNumber } from './RollingNumber';

export const COUNTDOWN_SECONDS = 30;
const LEAVE_MS = 280;

type Phase = 'active' | 'leaving' | 'gone';

type Props = {
  /** Called once when the count reaches 0; the latest callback is used. */
  onElapsed: () => void;
};

export function PlanCountdown({ onElapsed }: Props) {
  const [secondsLeft, setSecondsLeft] = useState(COUNTDOWN_SECONDS);
  const [phase, setPhase] = useState<Phase>('active');
  const settled = useRef(false);
  const onElapsedRef = useRef(onElapsed);
  onElapsedRef.current = onElapsed;
  const leaveTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  // Depends on the phase alone: a parent that renders again (with a new but
  // equal plan) neither restarts nor doubles the count.
  useEffect(() => {
    if (phase !== 'active') return;
    const tick = setInterval(() => setSecondsLeft((s) => Math.max(0, s - 1)), 1000);
    return () => clearInterval(tick);
  }, [phase]);

  useEffect(() => {
    if (secondsLeft !== 0 || phase !== 'active' || settled.current) return;
    settled.current = true;
    onElapsedRef.current();
  }, [secondsLeft, phase]);

  useEffect(
    () => () => {
      if (leaveTimer.current) clearTimeout(leaveTimer.current);
    },
    [],
  );

  if (phase === 'gone') return null;

  const cancel = () => {
    if (phase !== 'active') return;
    settled.current = true;
    setPhase('leaving');
    leaveTimer.current = setTimeout(() => setPhase('gone'), LEAVE_MS);
  };

  return (
    <div
      className={joinClassNames(styles.countdown, phase === 'leaving' && styles.countdownLeaving)}
      data-testid="plan-countdown"
      data-phase={phase}
    >
      <button
        type="button"
        className={styles.cancel}
        onClick={cancel}
        disabled={phase !== 'active'}
        aria-label="Cancel auto approve"
      >
        <svg className={styles.ring} viewBox="0 0 24 24" fill="none" aria-hidden="true">
          <circle className={styles.ringTrack} cx="12" cy="12" r="9" strokeWidth="1.8" />
          <circle
            className={styles.ringArc}
            cx="12"
            cy="12"
            r="9"
            strokeWidth="1.8"
            pathLength={1}
            strokeDasharray="1 1"
            strokeDashoffset={secondsLeft / COUNTDOWN_SECONDS}
          />
        </svg>
        <span className={styles.disc}>
          <X size={8} strokeWidth={2.5} />
        </span>
        <span className={styles.tooltip} aria-hidden="true">
          Cancel
        </span>
      </button>
      <span
        className={styles.countdownLabel}
        role="status"
        aria-live="polite"
        aria-label={`Auto approve in ${secondsLeft} seconds`}
      >
        Auto Approve in{' '}
        <span className={styles.seconds}>
          <RollingNumber value={String(secondsLeft)} />
        </span>
        s
      </span>
    </div>
  );
}
