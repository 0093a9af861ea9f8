// What the chat shows of a message: its text without the agent's tags, and
// for an answer with an approval block, the text without that block.

import { parseApprovalCard } from '@/lib/agent/approval-tags';
import { stripAgentTags } from '@/lib/agent/tool-call-tags';
import { contentOf } from '@/lib/chat/messages';
import type { ChatMessage } from '@/lib/types';

export function displayText(message: ChatMessage, projectPath: string | null): string {
  const content = contentOf(message);
  if (message.role !== 'assistant') return stripAgentTags(content);
  const card = parseApprovalCard(content, projectPath || undefined);
  return stripAgentTags(card ? card.cleanedText : content);
}

/** What Copy puts on the clipboard: the content without the agent's tags (a card's block stays). */
export function copyText(message: ChatMessage): string {
  return stripAgentTags(contentOf(message));
}
