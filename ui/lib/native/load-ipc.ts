// The channel binding, loaded on first use. A failed load is tried again by
// the next call instead of failing for the rest of the run.
export type IpcModule = typeof import('@/lib/native/ipc');

let pending: Promise<IpcModule> | null = null;

export function loadIpc(): Promise<IpcModule> {
  if (!pending) {
    pending = import('@/lib/native/ipc').catch((err: unknown) => {
      pending = null;
      throw err;
    });
  }
  return pending;
}
