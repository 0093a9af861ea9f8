'use client';

// Stand-in for the quick-open palette; the real QuickOpen replaces it.

export type QuickOpenProps = {
  open: boolean;
  rootPath: string | null;
  onClose: () => void;
  onSelectFile: (path: string) => void;
  onOpenFolder?: () => void;
};

export function QuickOpen(_props: QuickOpenProps) {
  return null;
}
