// Bundled by run.mjs and put into the running program's page: the page's chat
// store exactly as the agent loop and the sidebar call it.
import { listChatSessions, messagesJson, readChatHistory, writeChatHistory } from '@/lib/chat/history';

(window as unknown as { __vexalStoreBench: unknown }).__vexalStoreBench = {
  listChatSessions,
  messagesJson,
  readChatHistory,
  writeChatHistory,
};
