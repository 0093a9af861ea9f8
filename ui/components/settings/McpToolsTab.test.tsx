import { fireEvent, render, screen, within } from '@testing-library/react';
import { useState } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { EMPTY_CUSTOM_SERVER_FORM, MCP_SERVER_PRESETS } from '@/lib/bridge/catalogue';
import type { CustomServerForm, McpServer } from '@/lib/types';
import { McpToolsTab, type McpToolsTabProps } from './McpToolsTab';

const server = (over: Partial<McpServer>): McpServer => ({
  id: 'srv',
  name: 'Server',
  type: 'stdio',
  command: 'node',
  args: [],
  url: '',
  enabled: true,
  running: true,
  toolCount: 0,
  ...over,
});

type Setup = Partial<McpToolsTabProps> & { form?: CustomServerForm };
type FormSeen = { form: CustomServerForm };

// The dialog owns the form; a small holder stands in for it so typing shows.
function FormHolder({
  props,
  form,
  seen,
}: {
  props: Omit<McpToolsTabProps, 'customServerForm' | 'setCustomServerForm'>;
  form: CustomServerForm;
  seen: FormSeen;
}) {
  const [customServerForm, setCustomServerForm] = useState(form);
  seen.form = customServerForm;
  return <McpToolsTab {...props} customServerForm={customServerForm} setCustomServerForm={setCustomServerForm} />;
}

function setup({ form = EMPTY_CUSTOM_SERVER_FORM, ...over }: Setup = {}) {
  const props = {
    servers: [] as McpServer[],
    serversLoading: false,
    reloadServers: vi.fn(async () => {}),
    installEssentialsPack: vi.fn(async () => {}),
    installingEssentials: false,
    installPreset: vi.fn(async () => {}),
    installingPresetId: null,
    setServerEnabled: vi.fn(async () => {}),
    removeServer: vi.fn(async () => {}),
    addCustomServer: vi.fn(async () => {}),
    addingServer: false,
    serverError: null,
    ...over,
  };
  const seen: FormSeen = { form };
  render(<FormHolder props={props} form={form} seen={seen} />);
  return { props, seen };
}

const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;
const presetCard = (id: string) => screen.getByTestId(`mcp-preset-${id}`);

describe('McpToolsTab header and panels', () => {
  it('with no servers: no Refresh, the empty text, and the fixed panels', () => {
    setup();
    expect(screen.queryByRole('button', { name: 'Refresh' })).toBeNull();
    expect(screen.getByText('Installed Servers (0)')).toBeTruthy();
    expect(
      screen.getByText(
        'No external MCP servers configured yet. Pick one from the library below or click Install Essentials above.',
      ),
    ).toBeTruthy();
    expect(screen.getByText('MCP Tools & Integrations')).toBeTruthy();
    expect(screen.getByText('Native Core Engine Active')).toBeTruthy();
    expect(screen.getByText('Always On')).toBeTruthy();
    expect(screen.getByText('1-Click Auto Load')).toBeTruthy();
  });

  it('Refresh shows once there are servers, and reloads them', () => {
    const { props } = setup({ servers: [server({})] });
    fireEvent.click(button('Refresh'));
    expect(props.reloadServers).toHaveBeenCalledTimes(1);
    expect(screen.getAllByTestId('mcp-server-row')).toHaveLength(1);
  });

  it('while loading: Refresh and the pack are disabled, a spinner stands for the list', () => {
    setup({ servers: [server({})], serversLoading: true });
    expect(button('Refresh').disabled).toBe(true);
    expect(button('Refresh').querySelector('svg')?.getAttribute('class')).toContain('animate-spin');
    expect(button('Install Essentials Pack').disabled).toBe(true);
    expect(screen.queryByTestId('mcp-server-row')).toBeNull();
    expect(screen.getByRole('status', { name: 'Loading servers' })).toBeTruthy();
  });

  it('says why the bridge is not in use when the host keeps its token back, and nothing otherwise', () => {
    const why = 'Another program holds 127.0.0.1:3199: it runs as the user nobody (65534), not as you.';
    setup({ bridgeNotice: why });
    const notice = screen.getByRole('alert');
    expect(notice.textContent).toContain('The MCP bridge is not in use');
    expect(notice.textContent).toContain(why);
  });

  it('shows no bridge notice while the bridge can be used', () => {
    setup();
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('the pack button installs the pack', () => {
    const { props } = setup();
    fireEvent.click(button('Install Essentials Pack'));
    expect(props.installEssentialsPack).toHaveBeenCalledTimes(1);
  });
});

describe('McpToolsTab installed servers', () => {
  it.each([
    ['stdio with its command', server({ command: 'node', args: ['srv.js', 'stdio'] }), 'node srv.js stdio'],
    ['stdio without a command', server({ command: '', args: ['-y', '@x/y'] }), 'npx -y @x/y'],
    ['stdio without arguments', server({ command: 'uvx', args: [] }), 'uvx'],
    ['http with its address', server({ type: 'http', url: 'http://127.0.0.1:9/mcp' }), 'http://127.0.0.1:9/mcp'],
    ['http without an address', server({ type: 'http', url: '' }), 'HTTP'],
  ])('%s shows %j', (_what, s, line) => {
    setup({ servers: [s] });
    expect(within(screen.getByTestId('mcp-server-row')).getByText(line)).toBeTruthy();
  });

  it('a server the bridge could not start shows its failure while switched on', () => {
    setup({
      servers: [
        server({ id: 'a', name: 'Broken', status: 'failed', lastError: 'the program ended at once (exit code 1)' }),
        server({ id: 'b', name: 'Off', enabled: false, status: 'stopped', lastError: 'old failure' }),
        server({ id: 'c', name: 'Fine', status: 'ready', lastError: null }),
      ],
    });
    const [broken, off, fine] = screen.getAllByTestId('mcp-server-row');
    expect(within(broken).getByRole('alert').textContent).toBe('the program ended at once (exit code 1)');
    expect(within(off).queryByRole('alert')).toBeNull();
    expect(within(fine).queryByRole('alert')).toBeNull();
  });

  it('each row switches to the opposite state and removes without asking', () => {
    const { props } = setup({
      servers: [server({ id: 'a', name: 'On', enabled: true }), server({ id: 'b', name: 'Off', enabled: false })],
    });
    expect(screen.getByText('Installed Servers (2)')).toBeTruthy();
    const [on, off] = screen.getAllByTestId('mcp-server-row');
    expect(within(on).getByText('Active')).toBeTruthy();
    expect(within(off).getByText('Disabled')).toBeTruthy();
    fireEvent.click(within(on).getByTitle('Disable server'));
    fireEvent.click(within(off).getByTitle('Enable server'));
    expect(vi.mocked(props.setServerEnabled).mock.calls).toEqual([
      ['a', false],
      ['b', true],
    ]);
    fireEvent.click(within(off).getByTitle('Remove server'));
    expect(props.removeServer).toHaveBeenCalledWith('b');
  });
});

describe('McpToolsTab catalogue', () => {
  it('one card per preset in order; a lower-case "filesystem" server marks that preset installed', () => {
    const { props } = setup({ servers: [server({ name: 'filesystem' })] });
    const cards = screen.getAllByTestId(/^mcp-preset-/);
    expect(cards.map((c) => c.dataset.testid)).toEqual(MCP_SERVER_PRESETS.map((p) => `mcp-preset-${p.id}`));
    expect(within(presetCard('filesystem')).getByText('Installed')).toBeTruthy();
    expect(within(presetCard('filesystem')).queryByRole('button')).toBeNull();
    expect(within(presetCard('roblox')).getByText('http://127.0.0.1:3000/sse')).toBeTruthy();
    expect(within(presetCard('fetch')).getByText('npx @modelcontextprotocol/server-fetch')).toBeTruthy();
    fireEvent.click(within(presetCard('memory')).getByRole('button', { name: 'Add Server' }));
    expect(props.installPreset).toHaveBeenCalledWith(MCP_SERVER_PRESETS.find((p) => p.id === 'memory'));
  });

  it('the preset being added reads "Adding..." and only it is disabled', () => {
    setup({ installingPresetId: 'github' });
    const adding = within(presetCard('github')).getByRole('button') as HTMLButtonElement;
    expect(adding.textContent).toBe('Adding...');
    expect(adding.disabled).toBe(true);
    expect((within(presetCard('sqlite')).getByRole('button') as HTMLButtonElement).disabled).toBe(false);
  });

  it('while the pack installs every "Add Server" and the pack button are disabled', () => {
    setup({ installingEssentials: true });
    const adds = screen.getAllByRole('button', { name: 'Add Server' }) as HTMLButtonElement[];
    expect(adds).toHaveLength(MCP_SERVER_PRESETS.length);
    expect(adds.every((b) => b.disabled)).toBe(true);
    expect(button('Installing...').disabled).toBe(true);
  });
});

describe('McpToolsTab custom server form', () => {
  const type = (placeholder: string, value: string) =>
    fireEvent.change(screen.getByPlaceholderText(placeholder), { target: { value } });

  it('every input writes its field; switching the kind keeps the other inputs', () => {
    const { seen } = setup();
    type('Name (e.g. Custom Database)', 'Team DB');
    type('npx', 'node');
    type('-y @some/mcp-server arg1 arg2', 'a.js  b');
    fireEvent.click(button('HTTP URL'));
    expect(screen.queryByPlaceholderText('npx')).toBeNull();
    type('http://127.0.0.1:PORT/mcp', 'http://127.0.0.1:9/mcp');
    fireEvent.click(button('Command (stdio)'));
    expect(seen.form).toEqual({
      name: 'Team DB',
      kind: 'stdio',
      command: 'node',
      args: 'a.js  b',
      url: 'http://127.0.0.1:9/mcp',
    });
    expect((screen.getByPlaceholderText('npx') as HTMLInputElement).value).toBe('node');
    expect(button('Command (stdio)').getAttribute('aria-pressed')).toBe('true');
  });

  it.each<[string, Partial<CustomServerForm>, boolean, boolean]>([
    ['a blank name', { name: '  ' }, false, true],
    ['stdio with a blank command', { name: 'x', command: ' ' }, false, true],
    [
      'http with a blank address although a command is filled',
      { name: 'x', kind: 'http', command: 'npx' },
      false,
      true,
    ],
    ['a form that is still being added', { name: 'x' }, true, true],
    ['stdio with name and command', { name: 'x' }, false, false],
    ['http with name and address', { name: 'x', kind: 'http', url: 'http://h/mcp' }, false, false],
  ])('"Add server" with %s: disabled %s', (_what, over, addingServer, disabled) => {
    const { props } = setup({ form: { ...EMPTY_CUSTOM_SERVER_FORM, ...over }, addingServer });
    expect(button('Add server').disabled).toBe(disabled);
    fireEvent.click(button('Add server'));
    expect(props.addCustomServer).toHaveBeenCalledTimes(disabled ? 0 : 1);
  });

  it('the error stands above the "Add server" button', () => {
    setup({ serverError: 'Failed to add Brave Search' });
    const error = screen.getByRole('alert');
    expect(error.textContent).toBe('Failed to add Brave Search');
    expect(error.compareDocumentPosition(button('Add server')) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
  });
});
