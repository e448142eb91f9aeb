import type { ComponentChildren } from 'preact';
import { tt } from '../i18n';

// Translates a template whose values are elements (a code in a monospaced
// face, say): each value travels through the translation as a private-use
// mark without letters and is put back as the element.
export function rich(template: string, ...nodes: ComponentChildren[]): ComponentChildren[] {
  const marks = nodes.map((_, i) => String.fromCharCode(0xe000 + i));
  const text = tt(template, ...marks);
  return text.split(/([\ue000-\ue0ff])/).map((part) => {
    const code = part.length === 1 ? part.charCodeAt(0) - 0xe000 : -1;
    return code >= 0 && code < nodes.length ? nodes[code] : part;
  });
}
