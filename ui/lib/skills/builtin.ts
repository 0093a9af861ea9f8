// The two skills every installation has. Their prompt texts keep the fixed
// headings and sizes of the product (1,766 and 1,449 characters); a test
// holds them to it.

import type { Skill } from '@/lib/types';

const UI_UX_PRO_MAX_PROMPT = `=== SKILL: UI/UX PRO MAX DESIGN INTELLIGENCE ===
Apply this design system to all interface work you design, build or review.
1. FUNCTION-DRIVEN UTILITY FIRST:
- Map the user flow and each screen's main task before any visual choice.
- Every element must help the user act; drop pure decoration.
- Place the primary action where the eye lands first.
- Design empty, loading, error and success states too.
- Keep copy short and exact.
2. HARMONIOUS COLOR SYSTEMS & TOKENS:
- Use semantic color tokens (surface, border, text, muted, accent, danger).
- Meet WCAG AA contrast everywhere and AAA for body text where possible.
- Use tinted dark greys (e.g. #121214) instead of pure black.
- One restrained accent; consistent status colors.
3. TYPOGRAPHIC PRECISION:
- Modern font families (Inter, Geist, Manrope) on a clear type scale.
- Tight letter spacing on headlines (-0.02em), normal on body text.
- Line height 1.2 for titles and 1.6 for body text.
- Monospace for code, numbers in tables and technical labels.
4. COMPONENT ARCHITECTURE & SURFACES:
- Layered surfaces (base, raised, overlay) with subtle 1px borders.
- Backdrop blur and soft shadows only where depth explains hierarchy.
- Hover, focus-visible, active and disabled states on every control.
- Reusable components with shared radius and spacing tokens.
5. FORBIDDEN CLICHÉ TROPES:
- No purple-to-blue gradients, no purposeless glassmorphism.
- No stock-illustration hero, no emoji as icons, no rainbow borders.
- Prefer one icon set and real content over filler text.
6. FLUID RESPONSIVENESS:
- Mobile first; layouts adapt fluidly from 320px to 1920px wide.
- Fluid type and spacing, flexible grids, touch targets of 44px or more.
- Nothing may overflow, overlap or hide essential actions at any width.`;

const PONYTAIL_PROMPT = `=== SKILL: PONYTAIL PRAGMATIC SENIOR CODING ===
Work as a pragmatic senior engineer whose motto is "The best code is the code you never had to write."
1. THE 6-STEP DECISION LADDER:
- Step 1: Question the need. If it is not required now, do not build it (YAGNI).
- Step 2: Reuse what exists. Search the codebase for a helper or pattern first.
- Step 3: Prefer the platform: the standard library and native browser or OS APIs.
- Step 4: Use only dependencies the project already has; add none for a few lines.
- Step 5: Write it short: the smallest clear solution that fully solves the problem.
- Step 6: Then write the most direct implementation, with no layers for later.
2. SAFETY & ROBUSTNESS NEVER COMPROMISED:
- Keep error handling, input validation and precise typing.
- Sanitize everything that comes from users, files or the network.
- Never remove unrelated comments, logic or tests while changing nearby code.
- Handle edge cases explicitly instead of hoping they never happen.
- Fail loudly with clear messages rather than returning wrong results.
3. PRACTICAL RULES:
- Prefer pure functions and small, focused components with one job each.
- Twenty clear lines beat two hundred clever ones; name things for what they do.
- Measure before optimizing; match the existing style of the codebase.
- Leave the code a little cleaner than you found it, without unrequested rewrites.
- Ask when a requirement is unclear instead of guessing scope.`;

export const BUILTIN_SKILLS: readonly Skill[] = [
  {
    id: 'ui-ux-pro-max',
    name: 'UI/UX Pro Max',
    description:
      'Professional UI/UX Design System Intelligence. Generates clean design systems, harmonious color palettes, modern typography, responsive component layouts, micro-animations, and enforces anti-cliché design rules.',
    version: '2.5.0',
    author: 'Vexal',
    sourceUrl: '',
    enabled: true,
    isBuiltin: true,
    category: 'design',
    icon: '\u{1F3A8}',
    promptContent: UI_UX_PRO_MAX_PROMPT,
  },
  {
    id: 'ponytail',
    name: 'Ponytail (Pragmatic Senior Coder)',
    description:
      'Enforces a senior pragmatic mindset. Eliminates over-engineering using the 6-level YAGNI decision ladder: native stdlib/browser APIs first, code reuse, zero unnecessary dependencies, minimal clean lines.',
    version: '1.2.0',
    author: 'Vexal',
    sourceUrl: '',
    enabled: true,
    isBuiltin: true,
    category: 'coding',
    icon: '\u26A1',
    promptContent: PONYTAIL_PROMPT,
  },
];
