'use client';

// The quick-open palette where the workbench places it: it alone reads whether
// it is open, so Ctrl+P renders the palette and not the workbench around it.

import { QuickOpen } from '@/components/workbench/QuickOpen';
import { type ShownFlag, useShown } from '@/components/workbench/hooks/useShownFlag';

export type QuickOpenHostProps = {
  shown: ShownFlag;
  rootPath: string | null;
  onSelectFile: (path: string) => void;
  onOpenFolder?: () => void;
};

export function QuickOpenHost({ shown, rootPath, onSelectFile, onOpenFolder }: QuickOpenHostProps) {
  const open = useShown(shown);
  return (
    <QuickOpen
      open={open}
      rootPath={rootPath}
      onClose={shown.hide}
      onSelectFile={onSelectFile}
      onOpenFolder={onOpenFolder}
    />
  );
}
