// The model the composer sends with: the backend's list, and the user's last
// choice kept in the page's storage while that model is still offered.

import { MODEL_STORAGE_KEY } from '@/lib/agent/agent-loop-types';
import type { AgentLoopDeps } from '@/lib/agent/deps';
import type { ModelDescriptor } from '@/lib/backend-client';

export type ModelChoice = { availableModels: ModelDescriptor[]; selectedModelId: string };

/** The models the token may use, with the stored choice selected when offered, else the first. */
export async function loadModelChoice(deps: AgentLoopDeps, token: string): Promise<ModelChoice> {
  const list = await deps.fetchAvailableModels(token);
  const models = Array.isArray(list) ? list : [];
  const stored = storedModel(deps);
  const selected = stored && models.some((m) => m?.id === stored) ? stored : (models[0]?.id ?? '');
  return { availableModels: models, selectedModelId: selected };
}

export function rememberModel(deps: AgentLoopDeps, id: string): void {
  try {
    deps.storage?.setItem(MODEL_STORAGE_KEY, id);
  } catch {
    // the choice holds for this run
  }
}

function storedModel(deps: AgentLoopDeps): string | null {
  try {
    return deps.storage?.getItem(MODEL_STORAGE_KEY) ?? null;
  } catch {
    return null;
  }
}
