import { defineConfig } from 'vitest/config';
import { systemFonts } from './scripts/fonts';

// The page is served from inside the program at the root of its own scheme,
// so every asset is addressed relative to index.html.
export default defineConfig({
  base: './',
  esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
  plugins: [systemFonts()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2021',
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: false,
    rollupOptions: { output: { inlineDynamicImports: true } },
  },
  test: { include: ['src/**/*.test.ts', 'src/**/*.test.tsx'], env: { TZ: 'UTC' }, testTimeout: 60_000 },
});
