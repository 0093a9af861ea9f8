'use client';

// Placeholder until the workbench root lands: it renders only the start-up
// element, which is also what the real root shows before it knows whether
// anyone is signed in, so the exported HTML already carries it.
export default function IdeApp() {
  return (
    <div className="flex h-full items-center justify-center text-sm text-[var(--text-muted)] bg-[#121213]">
      Loading…
    </div>
  );
}
