// The two built-in faces come from the system's font packages
// (fonts-inter, fonts-jetbrains-mono) and are never committed. The style
// sheet names them as "@fonts/<face>"; this plugin aliases that name to the
// installed file, so the build copies it into the output like any asset.
import { existsSync } from 'node:fs';
import type { Plugin } from 'vite';

const places: Record<string, string[]> = {
  'Inter-Regular': ['/usr/share/fonts/opentype/inter/Inter-Regular.otf', '/usr/share/fonts/truetype/inter/Inter-Regular.ttf'],
  'Inter-SemiBold': ['/usr/share/fonts/opentype/inter/Inter-SemiBold.otf', '/usr/share/fonts/truetype/inter/Inter-SemiBold.ttf'],
  'JetBrainsMono-Regular': ['/usr/share/fonts/truetype/jetbrains-mono/JetBrainsMono-Regular.ttf'],
  'JetBrainsMono-SemiBold': ['/usr/share/fonts/truetype/jetbrains-mono/JetBrainsMono-SemiBold.ttf'],
};

export function systemFonts(): Plugin {
  return {
    name: 'tazu-system-fonts',
    config() {
      const alias = Object.entries(places).map(([name, candidates]) => {
        const found = candidates.find((p) => existsSync(p));
        if (!found) throw new Error(`font missing: ${candidates.join(' or ')} (install fonts-inter and fonts-jetbrains-mono)`);
        return { find: `@fonts/${name}`, replacement: found };
      });
      return { resolve: { alias } };
    },
  };
}
