// The composer's slash menu: "/plan", one entry per enabled skill, "/reset".
// Only "/reset" acts in the page; the others fill the composer.

import type { Skill } from '@/lib/types';

export type SlashCommand = { command: string; name: string; action: () => void };

export type SlashActions = {
  setInputText: (text: string) => void;
  resetChat: () => void;
};

export function buildSlashCommands(
  text: string,
  skills: readonly Pick<Skill, 'id' | 'name'>[],
  actions: SlashActions,
): SlashCommand[] {
  if (!text.startsWith('/')) return [];
  const all: SlashCommand[] = [
    { command: '/plan', name: 'Plan & To-dos', action: () => actions.setInputText('/plan ') },
    ...skills.map((s) => ({
      command: `/${s.id}`,
      name: s.name,
      action: () => actions.setInputText(`/${s.id} `),
    })),
    { command: '/reset', name: 'Reset chat', action: () => actions.resetChat() },
  ];
  const query = text.toLowerCase().trim();
  return all.filter((c) => c.command.toLowerCase().includes(query));
}

/** The menu opens on a text that starts with "/" and holds no blank. */
export function opensSlashMenu(text: string): boolean {
  return text.startsWith('/') && !text.includes(' ');
}
