'use client';

// Stand-in for the settings dialog's frame; the real SettingsDialog replaces it.

export type SettingsTabId = 'general' | 'servers' | 'usage' | 'skills' | 'mcp';

export type SettingsDialogProps = {
  open: boolean;
  initialTab?: SettingsTabId;
  onClose: () => void;
  onServersChanged: () => void;
  email?: string;
  plan?: string;
  token: string;
};

export function SettingsDialog(_props: SettingsDialogProps) {
  return null;
}
