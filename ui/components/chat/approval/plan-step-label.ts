// The text shown for a plan step, should its title still carry tag remnants.
export function planStepLabel(title: string): string {
  const attr = /title\s*=\s*(?:"([^"]*)"|'([^']*)')/i.exec(title);
  if (attr) return (attr[1] ?? attr[2] ?? '').trim();
  return title
    .replace(/^\s*<step\b/i, '')
    .replace(/<[^>]*>/g, '')
    .replace(/\b(?:title|detail|description)\s*=\s*(?:"[^"]*"|'[^']*')/gi, '')
    .replace(/[/>]/g, '')
    .trim();
}
