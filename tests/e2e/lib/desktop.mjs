// The desktop around the program: which helper tools are installed, the X
// pointer and keyboard through xdotool, and where a window stands.
import { execFileSync } from 'node:child_process';

/** Whether `cmd` runs here (it answers `arg`, e.g. its version). */
export function haveTool(cmd, arg) {
  try {
    execFileSync(cmd, [arg], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

export const haveXdotool = haveTool('xdotool', 'version');

/** Runs xdotool with these arguments and gives its output. */
export const xdo = (...args) => execFileSync('xdotool', args.map(String), { encoding: 'utf8' });

/** The top-left corner of an X window on the screen. */
export function windowPosition(id) {
  const info = execFileSync('xwininfo', ['-id', id], { encoding: 'utf8' });
  return {
    x: Number(/Absolute upper-left X:\s+(-?\d+)/.exec(info)[1]),
    y: Number(/Absolute upper-left Y:\s+(-?\d+)/.exec(info)[1]),
  };
}
