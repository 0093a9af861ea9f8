// The page's one entry to the desktop host: every native command, event and
// window question goes through here. `./ipc` is the binding of the host's
// channel object; `./desktop` answers whether that object is there.

export { hasNativeHost, invoke, listen, windowLabel } from './ipc';
export { isDesktopHost } from './desktop';
