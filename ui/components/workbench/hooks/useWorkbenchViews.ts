// Which views are shown: the sidebar and the chat column, the settings (on
// the tab asked for last). The quick-open palette's flag is held apart
// (useShownFlag), so opening it renders only the palette.

import { useCallback, useState } from 'react';
import type { SettingsTabId } from '@/components/settings/settings-model';

export function useWorkbenchViews() {
  const [showSidebar, setShowSidebar] = useState(true);
  const [showChat, setShowChat] = useState(true);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [settingsTab, setSettingsTab] = useState<SettingsTabId>('general');

  const toggleSidebar = useCallback(() => setShowSidebar((v) => !v), []);
  const toggleChat = useCallback(() => setShowChat((v) => !v), []);
  /** Shows the settings on the tab they showed last. */
  const openSettings = useCallback(() => setSettingsOpen(true), []);
  const openSettingsOn = useCallback((tab: SettingsTabId) => {
    setSettingsTab(tab);
    setSettingsOpen(true);
  }, []);
  const closeSettings = useCallback(() => setSettingsOpen(false), []);

  return {
    showSidebar,
    toggleSidebar,
    showChat,
    toggleChat,
    settingsOpen,
    settingsTab,
    openSettings,
    openSettingsOn,
    closeSettings,
  };
}
