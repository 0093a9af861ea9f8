import { clsx, type ClassValue } from 'clsx';
import { twMerge } from 'tailwind-merge';

export type { ClassValue };

/**
 * Joins the truthy class-name parts (clsx rules) and lets the later of two
 * conflicting Tailwind utilities win, so state-dependent classes can simply be
 * appended after the defaults.
 */
export function joinClassNames(...parts: ClassValue[]): string {
  return twMerge(clsx(parts));
}
