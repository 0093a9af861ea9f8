'use client';

// Digits that roll when the value changes: each changed position shows the
// old and the new character stacked and slides one line, upwards when the
// number grows (or the text is not a number), downwards when it shrinks.

import { useEffect, useRef, useState } from 'react';
import styles from './ApprovalCard.module.css';

type Roll = { from: string; to: string; down: boolean; moving: boolean };

const ROLL_MS = 400;

function leadingInteger(text: string): number | null {
  const m = /^-?\d+/.exec(text);
  return m ? Number(m[0]) : null;
}

/** Whether a change from `from` to `to` rolls downwards. */
export function rollsDown(from: string, to: string): boolean {
  const a = leadingInteger(from);
  const b = leadingInteger(to);
  return a !== null && b !== null && b < a;
}

export function RollingNumber({ value }: { value: string }) {
  const [roll, setRoll] = useState<Roll | null>(null);
  const shown = useRef(value);

  useEffect(() => {
    const from = shown.current;
    shown.current = value;
    if (from === value) return;
    setRoll({ from, to: value, down: rollsDown(from, value), moving: false });
    let frame2 = 0;
    const frame1 = requestAnimationFrame(() => {
      frame2 = requestAnimationFrame(() => setRoll((r) => (r && r.to === value ? { ...r, moving: true } : r)));
    });
    const timer = setTimeout(() => setRoll(null), ROLL_MS);
    return () => {
      cancelAnimationFrame(frame1);
      cancelAnimationFrame(frame2);
      clearTimeout(timer);
    };
  }, [value]);

  if (!roll || roll.to !== value) return <span className={styles.rolling}>{value}</span>;
  return (
    <span className={styles.rolling}>
      <span className="sr-only">{value}</span>
      {Array.from(value).map((ch, i) => {
        const old = Array.from(roll.from)[i] ?? '';
        if (old === ch)
          return (
            <span key={i} aria-hidden="true">
              {ch}
            </span>
          );
        const stack = roll.down ? [ch, old] : [old, ch];
        return (
          <span key={i} className={styles.digitWindow} aria-hidden="true">
            <span
              className={styles.digitColumn}
              data-direction={roll.down ? 'down' : 'up'}
              data-moving={roll.moving ? 'true' : 'false'}
            >
              <span>{stack[0] || '\u00a0'}</span>
              <span>{stack[1] || '\u00a0'}</span>
            </span>
          </span>
        );
      })}
    </span>
  );
}
