// Build-time settings of the page. Next inlines `process.env.NEXT_PUBLIC_*`
// only when written out literally, so each one is read by name below.

/** The maker's API origin, used when the build names no backend. */
export const MAKER_API_ORIGIN = 'https://api.vexal.dev';
/** The maker's web site: account pages, registration and the OAuth redirect. */
export const MAKER_WEB_ORIGIN = 'https://vexal.dev';
export const GOOGLE_AUTHORIZATION_ENDPOINT = 'https://accounts.google.com/o/oauth2/v2/auth';
export const DEFAULT_GOOGLE_CLIENT_ID = 'vexal-ide-desktop.apps.googleusercontent.com';

/** The backend origin from the build setting: exactly one trailing "/" dropped. */
export function apiOriginFromSetting(value: string | undefined): string {
  if (!value) return MAKER_API_ORIGIN;
  return value.endsWith('/') ? value.slice(0, -1) : value;
}

function originSetting(value: string | undefined, fallback: string): string {
  const v = (value ?? '').trim().replace(/\/+$/, '');
  return v || fallback;
}

export const DEFAULT_API_ORIGIN = apiOriginFromSetting(process.env.NEXT_PUBLIC_VEXAL_API_URL);

export const WEB_ORIGIN = originSetting(process.env.NEXT_PUBLIC_VEXAL_WEB_ORIGIN, MAKER_WEB_ORIGIN);

/** The web site's host name, as the sign-in card names it ("vexal.dev"). */
export const WEB_DOMAIN = (() => {
  try {
    return new URL(WEB_ORIGIN).host;
  } catch {
    return WEB_ORIGIN;
  }
})();

/** Where the browser sign-in starts; tests point it at the backend's stand-in provider. */
export const GOOGLE_AUTH_URL = originSetting(
  process.env.NEXT_PUBLIC_VEXAL_GOOGLE_AUTH_URL,
  GOOGLE_AUTHORIZATION_ENDPOINT,
);

export const GOOGLE_CLIENT_ID =
  (process.env.NEXT_PUBLIC_VEXAL_GOOGLE_CLIENT_ID ?? '').trim() || DEFAULT_GOOGLE_CLIENT_ID;
