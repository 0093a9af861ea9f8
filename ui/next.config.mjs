/** @type {import('next').NextConfig} */
const nextConfig = {
  // The desktop host embeds the exported files and serves them from memory
  // under its own scheme, so the page must be fully static.
  output: 'export',
  images: { unoptimized: true },
  // "/" must stay "/index.html"; the host's fallbacks expect flat files.
  trailingSlash: false,
  reactStrictMode: true,
  poweredByHeader: false,
  // Linting is not part of this build; type errors still fail it.
  eslint: { ignoreDuringBuilds: true },
};

export default nextConfig;
