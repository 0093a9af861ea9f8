// A tool call through the bridge's "/call", with no time limit.

import { bridgeFetch, errorTextOf, jsonRequest } from '@/lib/bridge/transport';

export type BridgeOutcome =
  { kind: 'result'; value: unknown } | { kind: 'refused'; error: string } | { kind: 'unreachable'; error: unknown };

export async function callBridgeTool(tool: string, args: Record<string, unknown>): Promise<BridgeOutcome> {
  let res: Response;
  try {
    res = await bridgeFetch('/call', jsonRequest('POST', { tool, args }));
  } catch (error) {
    return { kind: 'unreachable', error };
  }
  if (!res.ok) return { kind: 'refused', error: (await errorTextOf(res)) ?? 'Tool call failed' };
  try {
    const body: unknown = await res.json();
    return {
      kind: 'result',
      value: body && typeof body === 'object' ? (body as { result?: unknown }).result : undefined,
    };
  } catch (error) {
    return { kind: 'unreachable', error };
  }
}
