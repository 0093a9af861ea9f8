import { DEFAULT_API_ORIGIN } from '@/lib/config';

/** Local-storage key of the chosen backend node (written by the node picker). */
export const SELECTED_BACKEND_URL_KEY = 'vexal_selected_backend_url';

export type ModelDescriptor = {
  id: string;
  displayName: string;
  description: string;
  badge: string | null;
  isMaintenance: boolean;
};

export const FALLBACK_MODELS: readonly ModelDescriptor[] = Object.freeze([
  {
    id: 'tevo-1.5',
    displayName: 'Tevo 1.5',
    description: 'Fast & versatile model for coding and reasoning',
    badge: 'Default',
    isMaintenance: false,
  },
  {
    id: 'tevo-2.0',
    displayName: 'Tevo 2.0',
    description: 'Deep reasoning & state-of-the-art code generation',
    badge: 'Pro',
    isMaintenance: false,
  },
  {
    id: 'tevo-1.0',
    displayName: 'Tevo 1.0',
    description: 'Lightweight & responsive assistant',
    badge: null,
    isMaintenance: false,
  },
]);

/** What the page tells a backend IDE session about the work. Keys left undefined are not sent. */
export type ProjectContext = {
  projectName?: string;
  projectPath?: string;
  skillsPrompt?: string;
  /** The tools the model may call, as the bridge client lists them. */
  tools?: unknown[];
};
export type FilesContext = { files: Record<string, string> };
export type SessionContext = ProjectContext | FilesContext;

export type QuotaWindow = {
  used: number;
  limit: number | null;
  remaining: number | null;
  unlimited: boolean;
  resetsAt: string;
  resetsInSeconds: number;
};

export type UsageQuota = {
  plan: string;
  planLabel: string;
  isAdmin: boolean;
  fiveHour: QuotaWindow;
  weekly: QuotaWindow;
};

export type CreateChatSessionResult = { session: { id: string; [key: string]: unknown }; [key: string]: unknown };

export type IdeRequestOptions = {
  method?: string;
  body?: BodyInit | null;
  headers?: HeadersInit;
};

const HTTP_URL = /^https?:\/\//i;
const MODELS_TIMEOUT_MS = 3500;

/** The chosen regional node when one is stored with an http(s) scheme, else the default origin. */
export function getApiBaseUrl(): string {
  let stored: string | null = null;
  try {
    stored = window.localStorage.getItem(SELECTED_BACKEND_URL_KEY);
  } catch {
    stored = null;
  }
  if (stored && stored !== 'auto' && HTTP_URL.test(stored)) return stored.replace(/\/+$/, '');
  return DEFAULT_API_ORIGIN;
}

function nonEmptyString(value: unknown): value is string {
  return typeof value === 'string' && value !== '';
}

/** The backend answered, and refused: its own message, and the status. */
export class BackendRefusal extends Error {
  constructor(
    message: string,
    readonly status: number,
  ) {
    super(message);
    this.name = 'BackendRefusal';
  }
}

/** An IDE API call: bearer token, JSON in and out, one rule for the error text. */
export async function ideApiFetch<T = unknown>(
  path: string,
  token: string,
  options: IdeRequestOptions = {},
): Promise<T> {
  const headers = new Headers(options.headers);
  headers.set('Authorization', `Bearer ${token}`);
  headers.set('Content-Type', 'application/json');
  const res = await fetch(`${getApiBaseUrl()}/ide/v1${path}`, { ...options, headers });
  if (!res.ok) {
    let body: unknown;
    try {
      body = await res.json();
    } catch {
      body = { error: { message: res.statusText } };
    }
    const message = (body as { error?: { message?: unknown } } | null)?.error?.message;
    throw new BackendRefusal(nonEmptyString(message) ? message : `Request failed (${res.status})`, res.status);
  }
  return (await res.json()) as T;
}

/** The account's allowance, or null on any failure. */
export async function fetchQuota(token: string): Promise<UsageQuota | null> {
  try {
    const answer = await ideApiFetch<{ quota?: UsageQuota | null } | null>('/quota', token, { method: 'GET' });
    return answer?.quota ?? null;
  } catch {
    return null;
  }
}

function fallbackModels(): ModelDescriptor[] {
  return FALLBACK_MODELS.map((m) => ({ ...m }));
}

/** The selectable models, without those under maintenance; the built-in three when none can be had. */
export async function fetchAvailableModels(token?: string): Promise<ModelDescriptor[]> {
  const base = getApiBaseUrl();
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), MODELS_TIMEOUT_MS);
  try {
    const res = await fetch(`${base}/api/models`, {
      signal: controller.signal,
      headers: token ? { Authorization: `Bearer ${token}` } : undefined,
    });
    // Only the wait for the answer is bounded; the body may take its time.
    clearTimeout(timer);
    if (res.ok) {
      const body = (await res.json()) as { models?: unknown } | null;
      const models = body?.models ?? [];
      if (!Array.isArray(models)) throw new TypeError('model list is not a list');
      const usable = models.filter((m) => !(m && (m as ModelDescriptor).isMaintenance === true));
      if (usable.length > 0) return usable as ModelDescriptor[];
    }
  } catch (err) {
    console.warn('fetchAvailableModels failed, using fallback models:', err);
  } finally {
    clearTimeout(timer);
  }
  return fallbackModels();
}

export async function createChatSession(token: string, context: ProjectContext): Promise<CreateChatSessionResult> {
  return ideApiFetch<CreateChatSessionResult>('/sessions', token, {
    method: 'POST',
    body: JSON.stringify(context),
  });
}

export async function pushSessionContext(token: string, sessionId: string, context: SessionContext): Promise<void> {
  await ideApiFetch(`/sessions/${sessionId}/context`, token, {
    method: 'POST',
    body: JSON.stringify(context),
  });
}

export async function generateChatTitle(token: string, message: string): Promise<string> {
  const answer = await ideApiFetch<{ title?: string } | null>('/title', token, {
    method: 'POST',
    body: JSON.stringify({ message }),
  });
  return answer?.title as string;
}
