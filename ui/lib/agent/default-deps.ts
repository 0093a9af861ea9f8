// The page's real modules behind the agent loop.

import type { AgentLoopDeps } from '@/lib/agent/deps';
import { nextFrame } from '@/lib/agent/deps';
import { executeTool } from '@/lib/agent/tools/execute';
import { resolveWorkspacePath } from '@/lib/agent/tools/paths';
import { fetchAvailableModels, generateChatTitle, pushSessionContext } from '@/lib/backend-client';
import { fetchAvailableTools } from '@/lib/bridge/client';
import { onToolListChanged, toolListRevision } from '@/lib/bridge/transport';
import {
  clearChatHistory,
  keptChatHistory,
  readChatHistory,
  setChatProject,
  setChatTitle,
  writeChatHistory,
} from '@/lib/chat/history';
import { streamChat } from '@/lib/chat/stream';
import { systemClock } from '@/lib/chat/throttle';
import { buildSkillsPrompt, getEnabledSkills } from '@/lib/skills/store';

function pageStorage(): AgentLoopDeps['storage'] {
  try {
    return typeof window === 'undefined' ? null : window.localStorage;
  } catch {
    return null;
  }
}

export function pageAgentLoopDeps(): AgentLoopDeps {
  return {
    streamChat,
    generateChatTitle,
    pushSessionContext,
    fetchAvailableModels,
    executeTool: (tool, args, projectPath) => executeTool(tool, args as Record<string, unknown>, projectPath),
    fetchAvailableTools,
    toolListRevision,
    onToolListChanged,
    getEnabledSkills,
    buildSkillsPrompt,
    readChatHistory,
    keptChatHistory,
    writeChatHistory,
    clearChatHistory,
    setChatTitle,
    setChatProject,
    resolveWorkspacePath,
    storage: pageStorage(),
    clock: systemClock,
    requestFrame: nextFrame,
  };
}
