'use client';

// pending: stand-in for the chat panel; same props, body replaced when the panel lands.

export type ChatPanelProps = {
  token: string;
  sessionId: string | null;
  projectName: string | null;
  projectPath: string | null;
  resetKey: number;
  onFileWritten: (path: string) => void;
  onHistorySaved: () => void;
  onOpenSettings: () => void;
};

export function ChatPanel(_props: ChatPanelProps) {
  return (
    <div className="flex h-full flex-1 items-center justify-center text-sm text-[var(--text-dim)]">
      Chat is not available in this build yet.
    </div>
  );
}
