import type { Metadata, Viewport } from 'next';
import type { ReactNode } from 'react';
import ErrorBoundary from '@/components/workbench/ErrorBoundary';
import { fraunces, inter, plexMono } from './fonts';
// Font faces first, so they head the page's one style sheet.
import './fonts.css';
import './globals.css';

export const metadata: Metadata = {
  title: 'Vexal IDE',
  description: 'Desktop code editor with MCP-connected Tevo chat.',
};

export const viewport: Viewport = {
  width: 'device-width',
  initialScale: 1,
};

export default function RootLayout({ children }: { children: ReactNode }) {
  return (
    <html lang="en" className={`h-full ${fraunces.variable} ${plexMono.variable}`} suppressHydrationWarning>
      <body className={`h-full antialiased ${inter.className}`} suppressHydrationWarning>
        <ErrorBoundary>{children}</ErrorBoundary>
      </body>
    </html>
  );
}
