// The three window operations of the title bar. Each first asks the host's own
// window command; when that fails in any way (no host, a refused call) it asks
// the shell's window API for the current window instead; when that fails too
// it does nothing: the user can do nothing about it, so nothing is reported.

import { invoke, windowLabel } from '@/lib/native';

export type WindowOperation = 'minimize' | 'toggle_maximize' | 'close';

const APP_COMMAND: Record<WindowOperation, string> = {
  minimize: 'minimize_window',
  toggle_maximize: 'toggle_maximize_window',
  close: 'close_window',
};

async function viaAppCommand(op: WindowOperation): Promise<void> {
  await invoke(APP_COMMAND[op]);
}

async function viaWindowApi(op: WindowOperation): Promise<void> {
  const label = windowLabel();
  if (!label) throw new Error('no current window');
  await invoke(`plugin:window|${op}`, { label });
}

export async function runWindowOperation(op: WindowOperation): Promise<void> {
  try {
    await viaAppCommand(op);
    return;
  } catch {
    // fall through to the window API
  }
  try {
    await viaWindowApi(op);
  } catch {
    // nothing left to try
  }
}

export const minimizeWindow = () => runWindowOperation('minimize');
export const toggleMaximizeWindow = () => runWindowOperation('toggle_maximize');
export const closeWindow = () => runWindowOperation('close');
