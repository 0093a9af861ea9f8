// State and actions of the Server & Regions tab: the node directory, the
// current choice and the health pings.

import { useState } from 'react';
import {
  type BackendNode,
  type BackendSummary,
  fetchBackendNodes,
  getBackendSummary,
  nodeKey,
  pingBackendNode,
  withNodeLatency,
} from '@/lib/backend-nodes';

export function useBackendNodes() {
  const [nodes, setNodes] = useState<BackendNode[]>([]);
  const [nodesLoading, setNodesLoading] = useState(false);
  const [backendSummary, setBackendSummary] = useState<BackendSummary>(() => getBackendSummary());
  const [pingingNodeId, setPingingNodeId] = useState<string | null>(null);
  const [pingingAll, setPingingAll] = useState(false);

  const reloadNodes = async () => {
    setNodesLoading(true);
    try {
      const { nodes: fetched } = await fetchBackendNodes();
      setNodes(fetched);
    } finally {
      setNodesLoading(false);
    }
  };

  const pingNode = async (node: BackendNode) => {
    setPingingNodeId(nodeKey(node));
    try {
      const result = await pingBackendNode(node.url);
      setNodes((current) => withNodeLatency(current, node, result.latency));
    } finally {
      setPingingNodeId(null);
    }
  };

  const pingAllNodes = async () => {
    setPingingAll(true);
    const list = nodes;
    try {
      const results = await Promise.all(list.map((n) => pingBackendNode(n.url)));
      setNodes(list.map((n, i) => ({ ...n, latency: results[i].latency })));
    } finally {
      setPingingAll(false);
    }
  };

  return {
    backendSummary,
    setBackendSummary,
    nodes,
    nodesLoading,
    pingingNodeId,
    pingingAll,
    pingNode,
    pingAllNodes,
    reloadNodes,
  };
}
