'use client';

import { Activity, Check, Globe, LoaderCircle } from 'lucide-react';
import {
  type BackendNode,
  type BackendSummary,
  getBackendSummary,
  isActiveNode,
  latencyTone,
  nodeKey,
  regionFlag,
  setSelectedBackend,
} from '@/lib/backend-nodes';
import { joinClassNames } from '@/lib/cn';

export type ServerRegionsTabProps = {
  nodes: BackendNode[];
  nodesLoading: boolean;
  backendSummary: BackendSummary;
  setBackendSummary: (summary: BackendSummary) => void;
  pingingNodeId: string | null;
  pingingAll: boolean;
  pingNode: (node: BackendNode) => void | Promise<void>;
  pingAllNodes: () => void | Promise<void>;
};

const LATENCY_CHIP: Record<ReturnType<typeof latencyTone>, string> = {
  good: 'text-emerald-400 bg-emerald-500/10',
  fair: 'text-amber-400 bg-amber-500/10',
  poor: 'text-rose-400 bg-rose-500/10',
};

function cardClass(selected: boolean): string {
  return joinClassNames(
    'flex w-full cursor-pointer items-center gap-3 rounded-xl border p-3 text-left transition-colors',
    selected
      ? 'border-[var(--accent)] bg-[var(--accent)]/10'
      : 'border-[var(--border)] bg-[var(--bg-elevated)] hover:border-white/20',
  );
}

export function ServerRegionsTab({
  nodes,
  nodesLoading,
  backendSummary,
  setBackendSummary,
  pingingNodeId,
  pingingAll,
  pingNode,
  pingAllNodes,
}: ServerRegionsTabProps) {
  function choose(url: string, label?: string, region?: string) {
    setSelectedBackend(url, label, region);
    setBackendSummary(getBackendSummary());
  }

  return (
    <div className="flex flex-col gap-5">
      <div className="flex items-start justify-between gap-4">
        <div>
          <h2 className="font-serif text-2xl">Server &amp; Regions</h2>
          <p className="mt-1 text-[13px] text-[var(--text-muted)]">
            Route IDE traffic through auto edge or directly to a regional backend
          </p>
        </div>
        <button
          type="button"
          onClick={() => void pingAllNodes()}
          disabled={pingingAll || nodesLoading}
          className="flex shrink-0 items-center gap-1.5 rounded-lg border border-[var(--border)] bg-[var(--bg-elevated)] px-3 py-1.5 text-[12px] hover:border-white/20 disabled:opacity-40"
        >
          <Activity size={13} className={joinClassNames(pingingAll && 'animate-spin text-[var(--accent)]')} />
          {pingingAll ? 'Testing...' : 'Ping All'}
        </button>
      </div>

      <div className="rounded-xl border border-[var(--accent)]/40 bg-[var(--accent)]/10 p-3">
        <div className="text-[10px] font-medium tracking-wider text-[var(--accent)] uppercase">Active Connection</div>
        <div className="mt-1 text-[14px] font-medium">{backendSummary.label}</div>
        <div className="mt-0.5 truncate font-mono text-[11px] text-[var(--text-muted)]">{backendSummary.url}</div>
      </div>

      <div
        role="button"
        tabIndex={0}
        className={cardClass(backendSummary.isAuto)}
        onClick={() => choose('auto')}
        onKeyDown={(e) => {
          if (e.key === 'Enter' || e.key === ' ') {
            e.preventDefault();
            choose('auto');
          }
        }}
      >
        <Globe size={18} className="shrink-0 text-[var(--accent)]" />
        <div className="min-w-0 flex-1">
          <div className="flex items-center gap-2 text-[13px] font-medium">
            Auto (Multi-Region Edge Routing)
            <span className="rounded-full bg-[var(--accent)]/15 px-2 py-0.5 text-[10px] text-[var(--accent)]">
              Recommended
            </span>
          </div>
          <div className="mt-0.5 text-[12px] text-[var(--text-muted)]">
            Cloudflare routes each request to your nearest cluster with automatic failover
          </div>
        </div>
        {backendSummary.isAuto ? (
          <Check size={16} className="shrink-0 text-[var(--accent)]" aria-label="Selected" />
        ) : null}
      </div>

      <div className="text-[11px] font-medium tracking-wider text-[var(--text-muted)] uppercase">
        Dedicated Regional Clusters ({nodes.length})
      </div>

      {nodesLoading ? (
        <div className="flex items-center gap-2 text-[13px] text-[var(--text-muted)]">
          <LoaderCircle size={14} className="animate-spin text-[var(--accent)]" />
          Loading regional clusters…
        </div>
      ) : nodes.length === 0 ? (
        <div className="text-[13px] text-[var(--text-muted)]">No dedicated backend nodes found.</div>
      ) : (
        <div className="flex flex-col gap-2">
          {nodes.map((node, index) => {
            const active = isActiveNode(backendSummary, node);
            const pinging = pingingNodeId !== null && pingingNodeId === nodeKey(node);
            const select = () => choose(node.url, node.label || node.url, node.region);
            return (
              <div
                key={`${nodeKey(node)}-${index}`}
                role="button"
                tabIndex={0}
                className={cardClass(active)}
                onClick={select}
                onKeyDown={(e) => {
                  if (e.target === e.currentTarget && (e.key === 'Enter' || e.key === ' ')) {
                    e.preventDefault();
                    select();
                  }
                }}
              >
                <span className="text-[20px] leading-none" aria-hidden>
                  {regionFlag(node.region)}
                </span>
                <div className="min-w-0 flex-1">
                  <div className="text-[13px] font-medium">{node.label || 'Regional Cluster'}</div>
                  <div className="truncate font-mono text-[11px] text-[var(--text-muted)]">{node.url}</div>
                </div>
                {typeof node.latency === 'number' ? (
                  <span
                    className={joinClassNames(
                      'rounded-full px-2 py-0.5 font-mono text-[11px]',
                      LATENCY_CHIP[latencyTone(node.latency)],
                    )}
                  >
                    {node.latency}ms
                  </span>
                ) : null}
                <button
                  type="button"
                  title="Ping server"
                  aria-label="Ping server"
                  disabled={pinging}
                  onClick={(e) => {
                    e.stopPropagation();
                    void pingNode(node);
                  }}
                  className="rounded-md p-1.5 text-[var(--text-muted)] hover:bg-white/5 hover:text-[var(--text)] disabled:opacity-60"
                >
                  <Activity size={13} className={joinClassNames(pinging && 'animate-spin text-[var(--accent)]')} />
                </button>
                {active ? <Check size={16} className="shrink-0 text-[var(--accent)]" aria-label="Selected" /> : null}
              </div>
            );
          })}
        </div>
      )}
    </div>
  );
}

export default ServerRegionsTab;
