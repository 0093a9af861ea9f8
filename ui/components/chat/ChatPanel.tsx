'use client';

// The chat panel: the conversation with its banners, the approval card of the
// last answer and the composer. The agent loop (useAgentLoop) owns the state
// and the operations; this file only shows them and wires the user's actions.

import { Bot } from 'lucide-react';
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { DEFAULT_COMMAND_CWD } from '@/lib/agent/approval-tags';
import { joinClassNames } from '@/lib/cn';
import type { ChatMessage } from '@/lib/types';
import { ApprovalCard, type ApprovalResult } from './approval/ApprovalCard';
import { CheckpointBanner, ErrorBanner, NoticeBanner, SaveFailedBanner } from './Banners';
import { Composer } from './Composer';
import { MessageRow } from './MessageRow';
import { NearViewRoot } from './markdown/near-view';
import { warmUpAnswers } from './markdown/warm-up';
import { useMessageWindow } from './use-message-window';
import { type AgentLoopProps, MAX_TOOL_STEPS, useAgentLoop } from './use-agent-loop';
import { useSaveFailure } from './use-save-failure';

export type ChatPanelProps = AgentLoopProps & {
  /** Given by the workbench; the panel has no settings entry of its own. */
  onOpenSettings: () => void;
  /** What the backend refused outside a turn (a new conversation, the skills and tools), or nothing. */
  contextNotice?: string | null;
  onDismissContextNotice?: () => void;
};

/** Revert is offered on the user messages among the last 41 visible ones. */
export const REVERT_WINDOW = 40;
const COPIED_MS = 1500;
// Shown for a command card without a folder: the command runs in the program's own working directory.
export const APP_WORKING_DIRECTORY = "the app's working directory";

export function ChatPanel(props: ChatPanelProps) {
  const { sessionId, projectName, projectPath } = props;
  const loop = useAgentLoop(props);
  const saveFailure = useSaveFailure(sessionId, props.onHistorySaved);
  const [copiedIndex, setCopiedIndex] = useState<number | null>(null);
  const copyTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const list = useRef<HTMLDivElement | null>(null);

  const visible = useMemo(() => loop.messages.filter((m) => m.internal !== true), [loop.messages]);
  const empty = visible.length === 0;
  const messageWindow = useMessageWindow(list, visible);
  const busy = loop.commandRunning;
  const opened = messageWindow.opened;

  // The newest message stays in view, also while it streams. A conversation
  // just opened is at its end before its first frame: that frame lays the
  // list out once and draws the end, not the top and then the end.
  const openedFirst = useRef<ChatMessage | undefined>(undefined);
  // biome-ignore lint/correctness/useExhaustiveDependencies: every change of the list scrolls
  useLayoutEffect(() => {
    const element = list.current;
    if (element && visible[0] !== openedFirst.current) element.scrollTop = element.scrollHeight;
    openedFirst.current = element ? visible[0] : undefined;
    const frame = requestAnimationFrame(() => {
      if (list.current) list.current.scrollTop = list.current.scrollHeight;
    });
    return () => cancelAnimationFrame(frame);
  }, [loop.messages]);

  useEffect(
    () => () => {
      if (copyTimer.current) clearTimeout(copyTimer.current);
    },
    [],
  );
  // The first conversation opened must not pay for the renderer's first use.
  useEffect(() => warmUpAnswers(), []);

  const onCopy = useCallback((index: number, text: string) => {
    navigator.clipboard?.writeText(text).catch(() => undefined);
    setCopiedIndex(index);
    if (copyTimer.current) clearTimeout(copyTimer.current);
    copyTimer.current = setTimeout(() => setCopiedIndex(null), COPIED_MS);
  }, []);
  const { revertToMessage } = loop;
  const onRevert = useCallback((m: ChatMessage) => revertToMessage(m), [revertToMessage]);

  // The composer keeps the focus across a send, a new conversation and an
  // answered card: each asks for it, and the composer takes it once it can.
  const [focusRequest, setFocusRequest] = useState(0);
  const focusComposer = useCallback(() => setFocusRequest((n) => n + 1), []);
  const lastResetKey = useRef(props.resetKey);
  useEffect(() => {
    if (lastResetKey.current === props.resetKey) return;
    lastResetKey.current = props.resetKey;
    focusComposer();
  }, [props.resetKey, focusComposer]);

  const { sendMessage, approveCard, rejectCard } = loop;
  const onSend = useCallback(() => {
    sendMessage();
    focusComposer();
  }, [sendMessage, focusComposer]);
  const onApproveCard = useCallback(
    (result?: ApprovalResult) => {
      approveCard(result ? { answers: result.answers } : undefined);
      focusComposer();
    },
    [approveCard, focusComposer],
  );
  const onRejectCard = useCallback(() => {
    rejectCard();
    focusComposer();
  }, [rejectCard, focusComposer]);

  const card = loop.currentCard;
  const spec = card?.spec;
  const lastVisible = visible.length - 1;
  // One tree for the empty and the conversation view: the composer keeps its
  // place in it, so the first message does not make a new one (which would
  // lose the focus and what the user was typing).
  return (
    <div
      className={joinClassNames('flex h-full min-h-0 flex-1 flex-col bg-[var(--bg)]', empty && 'relative')}
      data-testid="chat-panel"
    >
      {empty && projectName && (
        <div
          data-testid="chat-project-chip"
          className="absolute top-3 left-3 rounded-md border border-white/8 bg-white/[0.03] px-2 py-0.5 text-[11px] text-[var(--text-muted)]"
        >
          📁 {projectName}
        </div>
      )}
      {!empty && (
        <div ref={messageWindow.setList} className="min-h-0 flex-1 overflow-y-auto" data-testid="message-list">
          <div className="mx-auto flex w-full max-w-[672px] flex-col gap-4 px-4 py-5">
            <NearViewRoot.Provider value={list}>
              {messageWindow.runs.flatMap((run) =>
                run.gap ? (
                  <div
                    key={`gap-${run.from}`}
                    ref={messageWindow.setGap}
                    data-testid="message-gap"
                    data-index={run.from}
                    data-to={run.to}
                    style={{ height: run.px }}
                  />
                ) : (
                  visible.slice(run.from, run.to).map((m, k) => {
                    const i = run.from + k;
                    return (
                      <MessageRow
                        // Records are immutable; a position keeps its row while its message changes.
                        key={i}
                        message={m}
                        index={i}
                        projectPath={projectPath}
                        showHeader={i === 0 || visible[i - 1].role !== m.role}
                        live={loop.isStreaming && i === lastVisible}
                        canRevert={m.role === 'user' && lastVisible - i <= REVERT_WINDOW}
                        copied={copiedIndex === i}
                        onRevert={onRevert}
                        onCopy={onCopy}
                        nearAtMount={i >= opened.from && i < opened.to}
                        endPx={messageWindow.endPx(i)}
                        watch={messageWindow.watch}
                      />
                    );
                  })
                ),
              )}
            </NearViewRoot.Provider>
          </div>
        </div>
      )}
      <div className={empty ? 'flex min-h-0 flex-1 flex-col' : 'border-t border-white/8'}>
        <div
          className={
            empty
              ? 'mx-auto flex w-full max-w-[512px] flex-1 flex-col items-center justify-center gap-4 px-4'
              : 'mx-auto flex w-full max-w-[672px] flex-col gap-2 px-4 py-3'
          }
        >
          {empty && (
            <div className="flex h-10 w-10 items-center justify-center rounded-xl border border-white/10 bg-white/[0.04]">
              <Bot size={18} className="text-[var(--accent)]" />
            </div>
          )}
          {empty && (
            <p className="max-w-[384px] text-center text-[13px] text-[var(--text-muted)]">
              Ask Tevo anything about this project. It can explore files, run commands, and edit code via MCP tools.
            </p>
          )}
          {!empty && loop.errorText !== null && (
            <ErrorBanner
              text={loop.errorText}
              busy={busy}
              onRetry={loop.retryLastTurn}
              onContinue={loop.continueAfterError}
            />
          )}
          {!empty && saveFailure !== null && <SaveFailedBanner reason={saveFailure} />}
          {!empty && loop.checkpointReached && (
            <CheckpointBanner steps={MAX_TOOL_STEPS} busy={busy} onContinue={loop.continueAfterCheckpoint} />
          )}
          {!empty && card && spec && (
            <ApprovalCard
              key={card.messageIndex}
              variant={spec.variant}
              questions={spec.variant === 'questions' ? spec.questions : undefined}
              command={spec.variant === 'command' ? spec.command : undefined}
              cwd={
                spec.variant === 'command'
                  ? !projectPath && spec.cwd === DEFAULT_COMMAND_CWD
                    ? APP_WORKING_DIRECTORY
                    : spec.cwd
                  : undefined
              }
              plan={spec.variant === 'plan' ? spec.plan : undefined}
              planTitle={spec.variant === 'plan' ? spec.planTitle : undefined}
              planSummary={spec.variant === 'plan' ? spec.planSummary : undefined}
              autoApprove={card.autoApprove}
              onApprove={onApproveCard}
              onReject={onRejectCard}
            />
          )}
          {props.contextNotice && <NoticeBanner text={props.contextNotice} onDismiss={props.onDismissContextNotice} />}
          <Composer
            inputText={loop.inputText}
            setInputText={loop.setInputText}
            hasSession={!!sessionId}
            canSend={loop.canSend}
            isStreaming={loop.isStreaming}
            compact={!empty}
            models={loop.availableModels}
            selectedModelId={loop.selectedModelId}
            onSelectModel={loop.setSelectedModelId}
            thinkingLevel={loop.thinkingLevel}
            onThinkingLevel={loop.setThinkingLevel}
            skills={loop.enabledSkills}
            focusRequest={focusRequest}
            onSend={onSend}
            onStop={loop.stopGenerating}
            onReset={loop.resetChat}
          />
          {empty && loop.errorText !== null && (
            <ErrorBanner text={loop.errorText} short busy={busy} onRetry={loop.retryLastTurn} />
          )}
        </div>
      </div>
    </div>
  );
}
