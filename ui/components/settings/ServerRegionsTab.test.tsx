import { fireEvent, render, screen, within } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import {
  type BackendNode,
  type BackendSummary,
  getBackendSummary,
  SELECTED_BACKEND_LABEL_KEY,
  SELECTED_BACKEND_REGION_KEY,
  SELECTED_BACKEND_URL_KEY,
} from '@/lib/backend-nodes';
import { ServerRegionsTab, type ServerRegionsTabProps } from './ServerRegionsTab';

const node = (over: Partial<BackendNode>): BackendNode => ({
  id: 'n',
  url: 'https://n.example.com',
  region: 'na',
  label: '',
  status: 'working',
  lastChecked: null,
  latency: null,
  ...over,
});

const NODES = [
  node({ id: 'eu1', url: 'https://eu.example.com', region: 'eu', label: 'Frankfurt', latency: 149 }),
  node({ id: 'as1', url: 'https://sg.example.com', region: 'as', label: '', latency: 150 }),
  node({ id: 'zz1', url: 'https://zz.example.com', region: 'zz', label: 'Mars', latency: 350 }),
];

function setup(over: Partial<ServerRegionsTabProps> = {}) {
  const props: ServerRegionsTabProps = {
    nodes: NODES,
    nodesLoading: false,
    backendSummary: getBackendSummary(),
    setBackendSummary: vi.fn(),
    pingingNodeId: null,
    pingingAll: false,
    pingNode: vi.fn(),
    pingAllNodes: vi.fn(),
    ...over,
  };
  render(<ServerRegionsTab {...props} />);
  return props;
}

function card(text: string): HTMLElement {
  return screen.getByText(text).closest('[role="button"]') as HTMLElement;
}

describe('ServerRegionsTab', () => {
  it('lists the nodes with flag, label or fallback, url and a coloured latency chip', () => {
    setup();
    expect(screen.getByText('Dedicated Regional Clusters (3)')).toBeTruthy();
    expect(within(card('Frankfurt')).getByText('🇪🇺')).toBeTruthy();
    expect(within(card('Regional Cluster')).getByText('🇸🇬')).toBeTruthy();
    expect(within(card('Mars')).getByText('🌐')).toBeTruthy();
    expect(screen.getByText('149ms').className).toContain('text-emerald-400');
    expect(screen.getByText('150ms').className).toContain('text-amber-400');
    expect(screen.getByText('350ms').className).toContain('text-rose-400');
    expect(screen.getByText('https://sg.example.com')).toBeTruthy();
  });

  it.each([
    [true, [], 'Loading regional clusters…'],
    [false, [], 'No dedicated backend nodes found.'],
  ])('loading %s with no nodes shows %s', (nodesLoading, nodes, text) => {
    setup({ nodesLoading, nodes });
    expect(screen.getByText(text)).toBeTruthy();
  });

  it('choosing a node stores it and refreshes the summary; the label falls back to the url', () => {
    const props = setup();
    fireEvent.click(card('Regional Cluster'));
    expect(localStorage.getItem(SELECTED_BACKEND_URL_KEY)).toBe('https://sg.example.com');
    expect(localStorage.getItem(SELECTED_BACKEND_LABEL_KEY)).toBe('https://sg.example.com');
    expect(localStorage.getItem(SELECTED_BACKEND_REGION_KEY)).toBe('as');
    expect(props.setBackendSummary).toHaveBeenCalledWith({
      isAuto: false,
      url: 'https://sg.example.com',
      label: 'https://sg.example.com',
      region: 'as',
    });
  });

  it('the automatic option clears the choice', () => {
    localStorage.setItem(SELECTED_BACKEND_URL_KEY, 'https://eu.example.com');
    const props = setup();
    fireEvent.click(card('Auto (Multi-Region Edge Routing)'));
    expect(localStorage.getItem(SELECTED_BACKEND_URL_KEY)).toBeNull();
    expect((props.setBackendSummary as ReturnType<typeof vi.fn>).mock.calls[0][0].isAuto).toBe(true);
  });

  it('marks the active node and shows the active connection', () => {
    const summary: BackendSummary = {
      isAuto: false,
      url: 'https://eu.example.com/',
      label: 'Frankfurt (EU)',
      region: 'eu',
    };
    setup({ backendSummary: summary });
    expect(within(card('Frankfurt')).queryByLabelText('Selected')).toBeTruthy();
    expect(within(card('Auto (Multi-Region Edge Routing)')).queryByLabelText('Selected')).toBeNull();
    expect(screen.getByText('https://eu.example.com/')).toBeTruthy();
  });

  it('a node ping runs for that node only and does not choose it', () => {
    const props = setup();
    fireEvent.click(within(card('Mars')).getByTitle('Ping server'));
    expect(props.pingNode).toHaveBeenCalledWith(NODES[2]);
    expect(props.setBackendSummary).not.toHaveBeenCalled();
    expect(localStorage.getItem(SELECTED_BACKEND_URL_KEY)).toBeNull();
  });

  it('disables the ping of the node being pinged', () => {
    setup({ pingingNodeId: 'as1' });
    expect((within(card('Regional Cluster')).getByTitle('Ping server') as HTMLButtonElement).disabled).toBe(true);
    expect((within(card('Mars')).getByTitle('Ping server') as HTMLButtonElement).disabled).toBe(false);
  });

  it.each([
    [{}, 'Ping All', false],
    [{ pingingAll: true }, 'Testing...', true],
    [{ nodesLoading: true }, 'Ping All', true],
  ])('Ping All with %o reads %s, disabled %s', (over, label, disabled) => {
    const props = setup(over);
    const button = screen.getByRole('button', { name: label }) as HTMLButtonElement;
    expect(button.disabled).toBe(disabled);
    fireEvent.click(button);
    expect(props.pingAllNodes).toHaveBeenCalledTimes(disabled ? 0 : 1);
  });
});
