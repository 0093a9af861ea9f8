import { useRef } from 'react';

/**
 * A ref that holds the value of the last render. The workbench's operations
 * are stable callbacks that read state from here, so a slow step never works
 * on a stale copy.
 */
export function useLatest<T>(value: T) {
  const ref = useRef(value);
  ref.current = value;
  return ref;
}
