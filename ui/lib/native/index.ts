// The page's one entry to the desktop host: every native command, event and
// window question goes through here. `./ipc` is the binding of the host's
// channel object; `./desktop` answers whether that object is there.

export { carriesBytes, hasNativeHost, invoke, invokeBytes, invokeJson, listen, utf8Bytes, windowLabel } from './ipc';
export { isDesktopHost } from './desktop';
