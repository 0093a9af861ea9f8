// The three font families as records the layout takes its class names from.
// The faces come from the font packages' style sheets (fonts.css); the variable
// Inter and Fraunces are named "Inter Variable" and "Fraunces Variable" there.

export type FontRecord = {
  style: { fontFamily: string; fontStyle: 'normal' };
  className: string;
  variable?: string;
};

export const inter: FontRecord = {
  style: { fontFamily: "'Inter Variable', 'Inter Fallback'", fontStyle: 'normal' },
  className: 'vx-font-inter',
};

export const fraunces: FontRecord = {
  style: { fontFamily: "'Fraunces Variable', 'Fraunces Fallback'", fontStyle: 'normal' },
  className: 'vx-font-fraunces',
  variable: 'vx-var-fraunces',
};

export const plexMono: FontRecord = {
  style: { fontFamily: "'IBM Plex Mono', 'IBM Plex Mono Fallback'", fontStyle: 'normal' },
  className: 'vx-font-plex-mono',
  variable: 'vx-var-plex-mono',
};
