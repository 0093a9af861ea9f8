// The text shown for a plan step, should its title still carry tag remnants.
// Only what is left of a tag goes ("/>" or ">", as the approval-tag parser
// cleans titles), so a path such as "src/app.ts" keeps its "/".
const TAG_REMNANT = /\/?>/g;

export function planStepLabel(title: string): string {
  const attr = /title\s*=\s*(?:"([^"]*)"|'([^']*)')/i.exec(title);
  if (attr) return (attr[1] ?? attr[2] ?? '').trim();
  return title
    .replace(/^\s*<step\b/i, '')
    .replace(/<[^>]*>/g, '')
    .replace(/\b(?:title|detail|description)\s*=\s*(?:"[^"]*"|'[^']*')/gi, '')
    .replace(TAG_REMNANT, '')
    .trim();
}
