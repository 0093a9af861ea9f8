import { cleanup, configure } from '@testing-library/react';
import { afterEach } from 'vitest';

// findBy…/waitFor give up after 1 s by default, which a loaded machine can pass while a
// component still renders; a condition that holds returns at once.
configure({ asyncUtilTimeout: 5000 });

// Without vitest globals testing-library cannot register its own cleanup.
afterEach(() => {
  cleanup();
  window.localStorage.clear();
  window.sessionStorage.clear();
});
