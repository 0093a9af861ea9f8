// The live quota of the Usage & Limits tab, fetched at opening and at every
// tab switch. A fetch that a newer one superseded is dropped; a failed one
// leaves the last quota shown.

import { useEffect, useState } from 'react';
import { fetchQuota, type UsageQuota } from '@/lib/backend-client';
import { loadIdeSession } from '@/lib/ide-session';
import type { SettingsTabId } from '@/components/settings/settings-model';

export function useLiveQuota(open: boolean, token: string, activeTab: SettingsTabId) {
  const [liveQuota, setLiveQuota] = useState<UsageQuota | null>(null);

  // biome-ignore lint/correctness/useExhaustiveDependencies: a tab switch is what asks for a fresh quota
  useEffect(() => {
    if (!open) return;
    let current = true;
    void (async () => {
      try {
        const sessionToken = token || (await loadIdeSession())?.token;
        if (!sessionToken) return;
        const quota = await fetchQuota(sessionToken);
        if (quota && current) setLiveQuota(quota);
      } catch (err) {
        console.warn('Could not fetch live quota:', err);
      }
    })();
    return () => {
      current = false;
    };
  }, [open, token, activeTab]);

  return liveQuota;
}
