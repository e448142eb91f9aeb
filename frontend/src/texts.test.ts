/// <reference types="vite/client" />
// Every English text that the page translates must be a key of the language
// files, or it would silently stay in English.
import { describe, expect, it } from 'vitest';
import de from '../../lang/de.json';
import { notReady } from './bridge';
import { pendingTexts } from './pendingTexts';
import { keyChanged, peerEnded } from './state';
import { rightLabels } from './types';

const sources = import.meta.glob(['./**/*.ts', './**/*.tsx', '!./**/*.test.ts', '!./**/*.test.tsx'], {
  query: '?raw',
  import: 'default',
  eager: true,
}) as Record<string, string>;

const keys = new Set(Object.keys(de));
const call = /\b(?:t|tt|tl|rich|toastError|toastOk)\(\s*(['"])((?:\\.|(?!\1).)*)\1/g;
// Texts chosen by a condition: capitalised literals on either side of a ternary
// or assigned to a variable (role, icon and codec names are lower-case).
const branch = /(?:[?:]|(?<![=!])=|\|\|)\s*'([A-Z][^']*)'/g;
// Shown as they are in every language.
const untranslated = new Set(['Tazu Remote', notReady]);

function texts(): string[] {
  const found = new Set<string>();
  for (const text of Object.values(sources)) {
    for (const m of text.matchAll(call)) found.add(m[2].replace(/\\(.)/g, '$1'));
    for (const m of text.matchAll(branch)) if (!untranslated.has(m[1])) found.add(m[1]);
  }
  Object.values(rightLabels).forEach((s) => found.add(s));
  found.add(keyChanged);
  found.add(peerEnded);
  return [...found].sort();
}

describe('page texts', () => {
  it('finds the texts of the page', () => {
    const all = texts();
    expect(all.length).toBeGreaterThan(70);
    expect(all).toEqual(expect.arrayContaining(['Connect to {1}', 'Ready', 'Offline', 'Not connected to the server', 'Unattended access: on', 'Relay', 'A computer']));
  });

  it('has each of them in the language files, but for the few still waiting for translation', () => {
    const waiting = Object.values(pendingTexts) as string[];
    expect(texts().filter((s) => !keys.has(s) && !waiting.includes(s))).toEqual([]);
    // Once translated, a text leaves the waiting list.
    expect(waiting.filter((s) => keys.has(s))).toEqual([]);
  });
});
