'use client';

// The MCP Tools tab: installed servers with their switches, the preset
// catalogue with the essentials pack, and the custom server form. It renders
// the settings dialog's state and calls its actions; it keeps nothing itself.

import {
  Check,
  Download,
  LoaderCircle,
  Plug,
  Plus,
  Power,
  RefreshCw,
  ShieldAlert,
  Sparkles,
  Trash2,
  Zap,
} from 'lucide-react';
import type { Dispatch, SetStateAction } from 'react';
import { MCP_SERVER_PRESETS, isPresetInstalled, presetFooter } from '@/lib/bridge/catalogue';
import { joinClassNames } from '@/lib/cn';
import type { CustomServerForm, McpServer, McpServerPreset } from '@/lib/types';

export type McpToolsTabProps = {
  servers: McpServer[];
  serversLoading: boolean;
  /** Why the bridge cannot be used, when it cannot (another program holds its port). */
  bridgeNotice?: string | null;
  reloadServers: () => Promise<void>;
  installEssentialsPack: () => Promise<void>;
  installingEssentials: boolean;
  installPreset: (preset: McpServerPreset) => Promise<void>;
  installingPresetId: string | null;
  setServerEnabled: (id: string, enabled: boolean) => Promise<void>;
  removeServer: (id: string) => Promise<void>;
  customServerForm: CustomServerForm;
  setCustomServerForm: Dispatch<SetStateAction<CustomServerForm>>;
  addCustomServer: () => Promise<void>;
  addingServer: boolean;
  serverError: string | null;
};

/** What a server runs: the program and its arguments, or its address. */
export function serverCommandLine(server: McpServer): string {
  if (server.type === 'stdio') {
    const args = Array.isArray(server.args) ? server.args : [];
    return [server.command || 'npx', ...args].join(' ');
  }
  return server.url || 'HTTP';
}

/**
 * Why the bridge could not start a server that is switched on; nothing once
 * it runs. A preset whose package cannot start must say so, not look fine.
 */
export function serverFailure(server: McpServer): string | null {
  if (server.enabled !== true || server.status === 'ready') return null;
  return typeof server.lastError === 'string' && server.lastError !== '' ? server.lastError : null;
}

/** The custom form can be sent: a name, and the input of the chosen kind. */
export function customFormReady(form: CustomServerForm): boolean {
  if (form.name.trim() === '') return false;
  return (form.kind === 'http' ? form.url : form.command).trim() !== '';
}

const SECTION_LABEL = 'text-[11px] font-medium tracking-wider text-[var(--text-muted)] uppercase';
const INPUT =
  'min-w-0 rounded-lg border border-[var(--border)] bg-[var(--bg-input)] px-3 py-2 text-[13px] outline-none placeholder:text-[var(--text-dim)] focus:border-[var(--accent)]/60';

function ServerRow({
  server,
  setServerEnabled,
  removeServer,
}: {
  server: McpServer;
  setServerEnabled: McpToolsTabProps['setServerEnabled'];
  removeServer: McpToolsTabProps['removeServer'];
}) {
  const enabled = server.enabled === true;
  const failure = serverFailure(server);
  return (
    <div
      data-testid="mcp-server-row"
      className="flex items-center gap-3 rounded-xl border border-[var(--border)] bg-[var(--bg-elevated)] p-3"
    >
      <Plug size={16} className="shrink-0 text-[var(--text-muted)]" />
      <div className="min-w-0 flex-1">
        <div className="flex items-center gap-2 text-[13px] font-medium">
          <span className="truncate">{server.name}</span>
          <span
            className={joinClassNames(
              'shrink-0 rounded-full px-2 py-0.5 text-[10px]',
              enabled ? 'bg-emerald-500/10 text-emerald-400' : 'bg-white/5 text-[var(--text-dim)]',
            )}
          >
            {enabled ? 'Active' : 'Disabled'}
          </span>
        </div>
        <div className="mt-0.5 truncate font-mono text-[11px] text-[var(--text-muted)]">
          {serverCommandLine(server)}
        </div>
        {failure ? (
          <p role="alert" title={failure} className="mt-0.5 line-clamp-2 text-[11px] text-rose-400">
            {failure}
          </p>
        ) : null}
      </div>
      <button
        type="button"
        title={enabled ? 'Disable server' : 'Enable server'}
        aria-label={enabled ? 'Disable server' : 'Enable server'}
        onClick={() => void setServerEnabled(server.id, !enabled)}
        className={joinClassNames(
          'rounded-md p-1.5 hover:bg-white/5',
          enabled ? 'text-emerald-400' : 'text-[var(--text-dim)] hover:text-[var(--text)]',
        )}
      >
        <Power size={14} />
      </button>
      <button
        type="button"
        title="Remove server"
        aria-label="Remove server"
        onClick={() => void removeServer(server.id)}
        className="rounded-md p-1.5 text-[var(--text-dim)] hover:bg-rose-500/10 hover:text-rose-400"
      >
        <Trash2 size={14} />
      </button>
    </div>
  );
}

function PresetCard({
  preset,
  installed,
  adding,
  disabled,
  installPreset,
}: {
  preset: McpServerPreset;
  installed: boolean;
  adding: boolean;
  disabled: boolean;
  installPreset: McpToolsTabProps['installPreset'];
}) {
  return (
    <div
      data-testid={`mcp-preset-${preset.id}`}
      className={joinClassNames(
        'flex flex-col gap-2 rounded-xl border bg-[var(--bg-elevated)] p-3',
        installed ? 'border-emerald-500/40' : 'border-[var(--border)]',
      )}
    >
      <div className="flex items-center gap-2">
        <span className="text-[18px] leading-none" aria-hidden>
          {preset.icon}
        </span>
        <span className="min-w-0 truncate text-[13px] font-medium">{preset.name}</span>
        <span className="shrink-0 rounded-full bg-white/5 px-1.5 py-px text-[10px] text-[var(--text-muted)]">
          {preset.tag}
        </span>
      </div>
      <p className="flex-1 text-[12px] text-[var(--text-muted)]">{preset.description}</p>
      <div className="flex items-center justify-between gap-2">
        <span className="min-w-0 truncate font-mono text-[10px] text-[var(--text-dim)]">{presetFooter(preset)}</span>
        {installed ? (
          <span className="flex shrink-0 items-center gap-1 text-[12px] text-emerald-400">
            <Check size={13} />
            Installed
          </span>
        ) : (
          <button
            type="button"
            disabled={disabled}
            onClick={() => void installPreset(preset)}
            className="flex shrink-0 items-center gap-1 rounded-md border border-[var(--border)] px-2 py-1 text-[12px] hover:border-white/20 disabled:opacity-40"
          >
            {adding ? <LoaderCircle size={12} className="animate-spin" /> : <Plus size={12} />}
            {adding ? 'Adding...' : 'Add Server'}
          </button>
        )}
      </div>
    </div>
  );
}

function CustomServerPanel({
  form,
  setForm,
  addCustomServer,
  addingServer,
  serverError,
}: {
  form: CustomServerForm;
  setForm: McpToolsTabProps['setCustomServerForm'];
  addCustomServer: McpToolsTabProps['addCustomServer'];
  addingServer: boolean;
  serverError: string | null;
}) {
  const set = (field: keyof CustomServerForm) => (e: { target: { value: string } }) => {
    const value = e.target.value;
    setForm((f) => ({ ...f, [field]: value }));
  };
  const kindButton = (kind: CustomServerForm['kind'], label: string) => (
    <button
      type="button"
      aria-pressed={form.kind === kind}
      onClick={() => setForm((f) => ({ ...f, kind }))}
      className={joinClassNames(
        'rounded-md border px-3 py-1.5 text-[12px]',
        form.kind === kind
          ? 'border-[var(--accent)]/50 bg-[var(--accent)]/15 text-[var(--accent)]'
          : 'border-[var(--border)] text-[var(--text-muted)] hover:text-[var(--text)]',
      )}
    >
      {label}
    </button>
  );
  return (
    <div className="flex flex-col gap-3 rounded-xl border border-[var(--border)] bg-[var(--bg-elevated)] p-4">
      <div className="text-[13px] font-medium">Add Custom Server</div>
      <input className={INPUT} placeholder="Name (e.g. Custom Database)" value={form.name} onChange={set('name')} />
      <div className="flex gap-2">
        {kindButton('stdio', 'Command (stdio)')}
        {kindButton('http', 'HTTP URL')}
      </div>
      {form.kind === 'stdio' ? (
        <div className="flex gap-2">
          <input
            className={joinClassNames(INPUT, 'w-28 font-mono')}
            placeholder="npx"
            value={form.command}
            onChange={set('command')}
          />
          <input
            className={joinClassNames(INPUT, 'flex-1 font-mono')}
            placeholder="-y @some/mcp-server arg1 arg2"
            value={form.args}
            onChange={set('args')}
          />
        </div>
      ) : (
        <input
          className={joinClassNames(INPUT, 'font-mono')}
          placeholder="http://127.0.0.1:PORT/mcp"
          value={form.url}
          onChange={set('url')}
        />
      )}
      {serverError ? (
        <p role="alert" className="text-[12px] text-rose-400">
          {serverError}
        </p>
      ) : null}
      <button
        type="button"
        disabled={addingServer || !customFormReady(form)}
        onClick={() => void addCustomServer()}
        className="flex items-center justify-center gap-1.5 self-start rounded-lg bg-[var(--accent)] px-3 py-1.5 text-[12px] font-medium text-[var(--accent-foreground)] hover:brightness-110 disabled:opacity-40"
      >
        {addingServer ? <LoaderCircle size={13} className="animate-spin" /> : <Plus size={13} />}
        Add server
      </button>
    </div>
  );
}

export function McpToolsTab({
  servers,
  serversLoading,
  bridgeNotice = null,
  reloadServers,
  installEssentialsPack,
  installingEssentials,
  installPreset,
  installingPresetId,
  setServerEnabled,
  removeServer,
  customServerForm,
  setCustomServerForm,
  addCustomServer,
  addingServer,
  serverError,
}: McpToolsTabProps) {
  return (
    <div className="flex flex-col gap-6">
      <div className="flex items-start justify-between gap-4">
        <div>
          <h2 className="font-serif text-2xl">MCP Tools &amp; Integrations</h2>
          <p className="mt-1 text-[13px] text-[var(--text-muted)]">
            Model Context Protocol servers extend Tevo with deep file access, database querying, web browsing, and
            tools.
          </p>
        </div>
        {servers.length > 0 ? (
          <button
            type="button"
            onClick={() => void reloadServers()}
            disabled={serversLoading}
            className="flex shrink-0 items-center gap-1.5 rounded-lg border border-[var(--border)] bg-[var(--bg-elevated)] px-3 py-1.5 text-[12px] hover:border-white/20 disabled:opacity-40"
          >
            <RefreshCw size={13} className={joinClassNames(serversLoading && 'animate-spin')} />
            Refresh
          </button>
        ) : null}
      </div>

      {bridgeNotice ? (
        <div
          role="alert"
          data-testid="mcp-bridge-notice"
          className="flex items-start gap-3 rounded-xl border border-red-500/30 bg-red-500/10 p-3"
        >
          <ShieldAlert size={16} className="mt-0.5 shrink-0 text-red-400" />
          <div>
            <div className="text-[13px] font-medium text-red-300">The MCP bridge is not in use</div>
            <p className="mt-0.5 text-[12px] text-[var(--text-muted)]">{bridgeNotice}</p>
          </div>
        </div>
      ) : null}

      <div className="flex items-start gap-3 rounded-xl border border-emerald-500/25 bg-emerald-500/8 p-3">
        <Zap size={16} className="mt-0.5 shrink-0 text-emerald-400" />
        <div>
          <div className="flex items-center gap-2 text-[13px] font-medium text-emerald-300">
            Native Core Engine Active
            <span className="rounded-full bg-emerald-500/15 px-2 py-0.5 text-[10px] text-emerald-400">Always On</span>
          </div>
          <p className="mt-0.5 text-[12px] text-[var(--text-muted)]">
            Terminal execution, native file read/write, and workspace directory operations are baked directly into the
            IDE.
          </p>
        </div>
      </div>

      <div className="flex items-center gap-3 rounded-xl border border-sky-500/25 bg-sky-500/8 p-3">
        <Sparkles size={16} className="shrink-0 text-sky-400" />
        <div className="min-w-0 flex-1">
          <div className="flex items-center gap-2 text-[13px] font-medium text-sky-300">
            Recommended Essentials Pack
            <span className="rounded-full bg-sky-500/15 px-2 py-0.5 text-[10px] text-sky-400">1-Click Auto Load</span>
          </div>
          <p className="mt-0.5 text-[12px] text-[var(--text-muted)]">
            Installs Filesystem, Web Fetch &amp; Reader, and Long-Term Memory graph tools in one go.
          </p>
        </div>
        <button
          type="button"
          onClick={() => void installEssentialsPack()}
          disabled={installingEssentials || serversLoading}
          className="flex shrink-0 items-center gap-1.5 rounded-lg bg-sky-500 px-3 py-1.5 text-[12px] font-medium text-[var(--accent-foreground)] hover:brightness-110 disabled:opacity-40"
        >
          {installingEssentials ? <LoaderCircle size={13} className="animate-spin" /> : <Download size={13} />}
          {installingEssentials ? 'Installing...' : 'Install Essentials Pack'}
        </button>
      </div>

      <div className="flex flex-col gap-2">
        <div className={SECTION_LABEL}>Installed Servers ({servers.length})</div>
        {serversLoading ? (
          <div className="flex justify-center py-4" role="status" aria-label="Loading servers">
            <LoaderCircle size={18} className="animate-spin text-[var(--accent)]" />
          </div>
        ) : servers.length === 0 ? (
          <div className="flex items-center gap-2 rounded-xl border border-dashed border-[var(--border)] p-4 text-[13px] text-[var(--text-muted)]">
            <Plug size={15} className="shrink-0" />
            No external MCP servers configured yet. Pick one from the library below or click Install Essentials above.
          </div>
        ) : (
          servers.map((server) => (
            <ServerRow
              key={server.id}
              server={server}
              setServerEnabled={setServerEnabled}
              removeServer={removeServer}
            />
          ))
        )}
      </div>

      <div className="flex flex-col gap-2">
        <div>
          <div className={SECTION_LABEL}>Popular MCP Tools &amp; Presets</div>
          <p className="mt-0.5 text-[12px] text-[var(--text-dim)]">
            1-click install official community tools directly into Vexal IDE
          </p>
        </div>
        <div className="grid grid-cols-1 gap-2 md:grid-cols-2">
          {MCP_SERVER_PRESETS.map((preset) => {
            const adding = installingPresetId === preset.id;
            return (
              <PresetCard
                key={preset.id}
                preset={preset}
                installed={isPresetInstalled(preset, servers)}
                adding={adding}
                disabled={adding || installingEssentials}
                installPreset={installPreset}
              />
            );
          })}
        </div>
      </div>

      <CustomServerPanel
        form={customServerForm}
        setForm={setCustomServerForm}
        addCustomServer={addCustomServer}
        addingServer={addingServer}
        serverError={serverError}
      />
    </div>
  );
}

export default McpToolsTab;
