'use client';

// The chat panel's agent loop as a hook: one loop per mounted panel, fed the
// panel's props, its state rendered as it changes. The loop itself lives in
// lib/agent, outside React.

import { useEffect, useMemo, useState, useSyncExternalStore } from 'react';
import { AgentLoop, type AgentLoopActions, type AgentLoopProps, type AgentLoopState } from '@/lib/agent/agent-loop';
import { pageAgentLoopDeps } from '@/lib/agent/default-deps';

export type { AgentLoopActions, AgentLoopProps, AgentLoopState } from '@/lib/agent/agent-loop';
export { MAX_TOOL_STEPS } from '@/lib/agent/agent-loop';

/** Everything the chat view reads and calls. */
export type AgentLoopView = AgentLoopState & AgentLoopActions;

export function useAgentLoop(props: AgentLoopProps): AgentLoopView {
  const [loop] = useState(() => new AgentLoop(pageAgentLoopDeps()));
  const [actions] = useState(() => loop.actions);
  useEffect(() => {
    loop.mount();
    return () => loop.unmount();
  }, [loop]);
  // Runs after every render; the loop acts only on what changed.
  useEffect(() => {
    loop.update(props);
  });
  const state = useSyncExternalStore(loop.subscribe, loop.getSnapshot, loop.getSnapshot);
  return useMemo(() => ({ ...state, ...actions }), [state, actions]);
}
