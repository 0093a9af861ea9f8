import { fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import ErrorBoundary from './ErrorBoundary';

const FALLBACK = 'An unexpected error occurred during client execution.';

function Thrower({ value }: { value: unknown }): never {
  throw value;
}

function errorWith(message: string, stack: string | undefined): Error {
  const e = new Error(message);
  Object.defineProperty(e, 'stack', { value: stack, configurable: true });
  return e;
}

let consoleError: ReturnType<typeof vi.spyOn>;
let reload: ReturnType<typeof vi.fn>;

beforeEach(() => {
  // React also reports caught render errors on the console; keep the output quiet
  // and let the tests inspect the calls.
  consoleError = vi.spyOn(console, 'error').mockImplementation(() => {});
  reload = vi.fn();
  vi.stubGlobal('location', { ...window.location, reload });
});

afterEach(() => {
  vi.restoreAllMocks();
});

function renderFailing(value: unknown) {
  return render(
    <ErrorBoundary>
      <Thrower value={value} />
    </ErrorBoundary>,
  );
}

describe('ErrorBoundary', () => {
  it('renders its children untouched while nothing fails', () => {
    render(
      <ErrorBoundary>
        <p>workbench</p>
      </ErrorBoundary>,
    );
    expect(screen.getByText('workbench')).toBeTruthy();
    expect(screen.queryByText('Vexal IDE Client Error')).toBeNull();
  });

  it.each([
    ['message and stack', errorWith('disk on fire', 'Error: disk on fire\n    at Thrower'), 'disk on fire', true],
    ['empty message', errorWith('', 'Error\n    at Thrower'), FALLBACK, true],
    ['no stack', errorWith('no trace', undefined), 'no trace', false],
    ['empty stack', errorWith('blank trace', ''), 'blank trace', false],
    ['a thrown string', 'just text', FALLBACK, false],
    ['a thrown null', null, FALLBACK, false],
  ])('shows the view for %s', (_name, thrown, shownMessage, hasStack) => {
    const { container } = renderFailing(thrown);
    expect(screen.getByText('Vexal IDE Client Error')).toBeTruthy();
    expect(screen.getByText(shownMessage)).toBeTruthy();
    const pre = container.querySelector('pre');
    if (hasStack) {
      expect(pre?.textContent).toBe((thrown as Error).stack);
    } else {
      expect(pre).toBeNull();
    }
  });

  it('logs the failure under its tag with the error and the component stack', () => {
    const err = errorWith('tagged', 'stack');
    renderFailing(err);
    const call = consoleError.mock.calls.find((c: unknown[]) => c[0] === '[IDE Root ErrorBoundary]');
    expect(call).toBeDefined();
    expect(call![1]).toBe(err);
    expect(call![2]).toHaveProperty('componentStack');
    expect(String((call![2] as { componentStack: string }).componentStack)).toContain('Thrower');
  });

  it('"Reload IDE" reloads without touching storage', () => {
    localStorage.setItem('vexal_backend', 'eu');
    sessionStorage.setItem('vexal_pkce', 'v');
    renderFailing(errorWith('x', 's'));
    fireEvent.click(screen.getByRole('button', { name: 'Reload IDE' }));
    expect(reload).toHaveBeenCalledTimes(1);
    expect(localStorage.getItem('vexal_backend')).toBe('eu');
    expect(sessionStorage.getItem('vexal_pkce')).toBe('v');
  });

  it('"Clear Cache & Reload" empties both storages, then reloads', () => {
    localStorage.setItem('vexal_backend', 'eu');
    localStorage.setItem('other', '1');
    sessionStorage.setItem('vexal_pkce', 'v');
    renderFailing(errorWith('x', 's'));
    fireEvent.click(screen.getByRole('button', { name: 'Clear Cache & Reload' }));
    expect(localStorage.length).toBe(0);
    expect(sessionStorage.length).toBe(0);
    expect(reload).toHaveBeenCalledTimes(1);
  });

  it.each([
    [
      'local storage',
      () =>
        vi.spyOn(Storage.prototype, 'clear').mockImplementationOnce(() => {
          throw new Error('denied');
        }),
      'v',
    ],
    [
      'session storage',
      () =>
        vi
          .spyOn(Storage.prototype, 'clear')
          .mockImplementationOnce(() => {})
          .mockImplementationOnce(() => {
            throw new Error('denied');
          }),
      'v',
    ],
  ])('stops silently when clearing %s throws', (_name, breakStorage, sessionLeft) => {
    sessionStorage.setItem('vexal_pkce', 'v');
    renderFailing(errorWith('x', 's'));
    breakStorage();
    fireEvent.click(screen.getByRole('button', { name: 'Clear Cache & Reload' }));
    expect(reload).not.toHaveBeenCalled();
    expect(sessionStorage.getItem('vexal_pkce')).toBe(sessionLeft);
    // Still on the error view, no extra message.
    expect(screen.getByText('Vexal IDE Client Error')).toBeTruthy();
  });

  it('never resets: re-rendering with healthy children keeps the error view', () => {
    const { rerender } = renderFailing(errorWith('once', 's'));
    rerender(
      <ErrorBoundary>
        <p>healthy</p>
      </ErrorBoundary>,
    );
    expect(screen.queryByText('healthy')).toBeNull();
    expect(screen.getByText('once')).toBeTruthy();
  });
});
