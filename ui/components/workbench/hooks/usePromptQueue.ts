// In-page questions with several answers (unsaved edits, removing a project),
// asked one at a time: a question asked while another is open waits its turn.

import { useCallback, useState } from 'react';
import { useLatest } from './useLatest';

export type PromptChoice = { id: string; label: string; primary?: boolean };
export type PromptRequest = { title: string; message: string; choices: PromptChoice[]; cancelId: string };
export type QueuedPrompt = PromptRequest & { resolve: (choice: string) => void };

export type Ask = (request: PromptRequest) => Promise<string>;

export function usePromptQueue() {
  const [prompts, setPrompts] = useState<QueuedPrompt[]>([]);

  /** Resolves with the id of the answer chosen. */
  const ask: Ask = useCallback((request: PromptRequest) => {
    return new Promise<string>((resolve) => {
      setPrompts((queue) => [...queue, { ...request, resolve }]);
    });
  }, []);

  const promptsRef = useLatest(prompts);
  const answer = useCallback(
    (choice: string) => {
      const first = promptsRef.current[0];
      if (!first) return;
      first.resolve(choice);
      setPrompts((queue) => (queue[0] === first ? queue.slice(1) : queue));
    },
    [promptsRef],
  );

  return { prompt: prompts.length > 0 ? prompts[0] : null, ask, answer };
}
