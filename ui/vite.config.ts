import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';

// The build output is embedded into the program and served from memory, so the libraries go
// into a few stable bundles that the HTML preloads; the application script stays small.
export default defineConfig({
  plugins: [react()],
  base: '/',
  build: {
    target: 'es2022',
    sourcemap: false,
    chunkSizeWarningLimit: 1500,
    assetsInlineLimit: 0,
    rollupOptions: {
      output: {
        // Exactly three library bundles: the component kit with the view library (and the small
        // helpers they share), the translation library, the router.
        manualChunks(id) {
          if (!id.includes('node_modules')) return undefined;
          if (/node_modules\/react-router\//.test(id)) return 'router';
          if (/node_modules\/(i18next|react-i18next)\//.test(id)) return 'i18n';
          return 'ui';
        },
      },
    },
  },
  test: {
    environment: 'node',
    include: ['src/**/*.test.ts', 'src/**/*.test.tsx'],
  },
});
