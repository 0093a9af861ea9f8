// The five reasoning efforts a chat turn can ask for, and the figures of the
// slider that chooses one.

import type { ThinkingLevel } from '@/lib/chat/stream';

export type { ThinkingLevel };

export type ThinkingLevelInfo = {
  level: ThinkingLevel;
  label: string;
  description: string;
  color: string;
  particles: number;
};

export const THINKING_LEVELS: readonly ThinkingLevelInfo[] = [
  { level: 'low', label: 'Low', description: 'Fast, minimal reasoning', color: '#60a5fa', particles: 3 },
  {
    level: 'middle',
    label: 'Middle',
    description: 'Default \u2014 brief reasoning',
    color: 'var(--accent)',
    particles: 6,
  },
  { level: 'high', label: 'High', description: 'Considers alternatives and pitfalls', color: '#fbbf24', particles: 10 },
  { level: 'max', label: 'Max', description: 'Multi-step reasoning with edge cases', color: '#fb923c', particles: 15 },
  {
    level: 'super',
    label: 'Super',
    description: 'Deepest reasoning \u2014 decomposes, self-checks',
    color: '#f97316',
    particles: 21,
  },
];

export const DEFAULT_THINKING_LEVEL: ThinkingLevel = 'middle';

/** Position 0..4 of a level; an unknown value counts as 0. */
export function levelPosition(value: string): number {
  const p = THINKING_LEVELS.findIndex((l) => l.level === value);
  return Math.max(p, 0);
}

export type Particle = { size: number; cycleS: number; delayS: number; driftPx: number };

/** The thumb and its particles at a level (no particles for an unknown value). */
export function sliderFigures(value: string) {
  const known = THINKING_LEVELS.some((l) => l.level === value);
  const p = levelPosition(value);
  const info = THINKING_LEVELS[p];
  const n = known ? info.particles : 0;
  const cycleS = 1.2 - 0.2 * p;
  const particles: Particle[] = Array.from({ length: n }, (_, k) => ({
    size: 4 + Math.floor(p / 2),
    cycleS,
    delayS: (k * cycleS) / n,
    driftPx: (k % 2 === 0 ? 1 : -1) * (2 + (k % 5)),
  }));
  return {
    leftPercent: (p / 4) * 100,
    thumbDiameter: 12 + 1.5 * p,
    glow: `color-mix(in srgb, ${info.color} 53%, transparent)`,
    color: info.color,
    particles,
  };
}
