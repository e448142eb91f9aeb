// Translation of the page's texts by their exact English wording.
//
// A language map (English → translation) becomes a table of exact entries
// and template entries. Texts with numbered marks {1}…{9} become patterns that
// match a filled text and pull the values back out, so that a text built
// elsewhere ("Connect to 123 456 789") still finds its translation. The
// checks on captured values keep a pattern from swallowing ordinary prose:
// a captured value is only trusted when it looks like data or is itself a
// known text.

export const languages = [
  'ar', 'bn', 'de', 'es', 'fa', 'fr', 'hi', 'id', 'it', 'ja',
  'ko', 'nl', 'pl', 'pt', 'ru', 'tr', 'uk', 'ur', 'vi', 'zh',
] as const;

const rtlLanguages = new Set(['ar', 'fa', 'ur']);

// The page's language from the web view's preferred language: the part
// before the first "-" or "_", lower-cased, when it is one of ours; else "en".
export function pickLanguage(preferred: string | undefined | null): string {
  const code = (preferred ?? '').toLowerCase().split(/[-_]/)[0];
  return (languages as readonly string[]).includes(code) ? code : 'en';
}

export function direction(code: string): 'rtl' | 'ltr' {
  return rtlLanguages.has(code) ? 'rtl' : 'ltr';
}

interface Pattern {
  matcher: RegExp;
  numbers: number[]; // mark number of each capture, in order
  translation: string;
  length: number;
  weak: boolean;
  letters: number;
  slot: boolean;
}

export interface Table {
  code: string;
  exact: Map<string, string>;
  templates: Map<string, string>;
  patterns: Pattern[];
}

const mark = /\{(\d)\}/g;
const hasMark = /\{\d\}/;
const letter = /\p{L}/u;
const letters = /\p{L}/gu;
const slotText = /^(?:Go to|Back to|Search) \{\d\}$/;

function countLetters(text: string): number {
  return text.match(letters)?.length ?? 0;
}

function words(text: string): string[] {
  return text.split(/\s+/).filter((w) => w !== '');
}

function escapeRegExp(text: string): string {
  return text.replace(/[.*+?^${}()|[\]\\/]/g, '\\$&');
}

export function englishTable(): Table {
  return { code: 'en', exact: new Map(), templates: new Map(), patterns: [] };
}

export function buildTable(code: string, map: Record<string, unknown>): Table {
  const table: Table = { code, exact: new Map(), templates: new Map(), patterns: [] };
  for (const [english, translation] of Object.entries(map)) {
    if (typeof translation !== 'string' || translation === '') continue;
    if (!hasMark.test(english)) {
      table.exact.set(english, translation);
      continue;
    }
    table.templates.set(english, translation);
    const numbers: number[] = [];
    let source = '';
    let last = 0;
    for (const m of english.matchAll(mark)) {
      source += escapeRegExp(english.slice(last, m.index));
      source += '([\\s\\S]+?)';
      numbers.push(Number(m[1]));
      last = m.index! + m[0].length;
    }
    source += escapeRegExp(english.slice(last));
    const bare = english.replace(mark, '');
    const literal = english.replace(mark, ' ').trim();
    table.patterns.push({
      matcher: new RegExp(`^${source}$`, 'u'),
      numbers,
      translation,
      length: [...bare].length,
      weak: /^[\p{L} ]*$/u.test(literal) && words(literal).length <= 2,
      letters: countLetters(literal),
      slot: slotText.test(english),
    });
  }
  // Array.prototype.sort is stable: equal lengths keep the map's order.
  table.patterns.sort((a, b) => b.length - a.length);
  return table;
}

export function normalise(text: string): string {
  return text.replace(/\s+/g, ' ').trim();
}

const openQuotes = new Set(['"', "'", '\u201C', '\u2018', '\u00AB', '\u201E']);
const closeQuotes = new Set(['"', "'", '\u201D', '\u2019', '\u00BB', '\u201C']);

export function looksLikeData(value: string): boolean {
  if (!letter.test(value)) return true;
  if (/\s/.test(value)) {
    const chars = [...value];
    if (openQuotes.has(chars[0]) && closeQuotes.has(chars[chars.length - 1])) return true;
    return /^\d/.test(value) && words(value).length <= 3;
  }
  return /[\d@./:_#\\-]/.test(value);
}

const copulas = new Set(['be', 'was', 'is', 'been']);
const determiner = /^(?:the|a|an|this|that|these|those|your|my|our|its|of|to|from) /i;

function endsInCopula(value: string): boolean {
  const w = words(value);
  return w.length > 0 && copulas.has(w[w.length - 1].toLowerCase());
}

function fits(table: Table, p: Pattern, values: string[], depth: number, text: string): boolean {
  if (depth >= 1) return values.every(looksLikeData);
  const mostlyValue = p.letters < 0.4 * countLetters(text);
  return values.every((v) => {
    if (looksLikeData(v)) return true;
    if (p.weak) return p.slot && values.length === 1 && table.exact.has(v);
    if (endsInCopula(v)) return false;
    return table.exact.has(v) || !mostlyValue || (words(v).length <= 4 && !determiner.test(v));
  });
}

function fill(template: string, value: (n: number) => string): string {
  return template.replace(mark, (_, n: string) => value(Number(n)));
}

function lookup(table: Table, text: string, depth: number): string | undefined {
  const exact = table.exact.get(text);
  if (exact !== undefined) return exact;
  for (const p of table.patterns) {
    const m = p.matcher.exec(text);
    if (!m) continue;
    const values = m.slice(1);
    if (!fits(table, p, values, depth, text)) continue;
    const byNumber = new Map<number, string>();
    p.numbers.forEach((n, i) => {
      if (!byNumber.has(n)) byNumber.set(n, values[i]);
    });
    return fill(p.translation, (n) => {
      const v = byNumber.get(n);
      if (v === undefined) return '';
      return depth === 0 ? lookup(table, v, 1) ?? v : v;
    });
  }
  return undefined;
}

export function translate(table: Table, text: string): string {
  if (table.code === 'en') return text;
  const norm = normalise(text);
  if (norm === '' || !letter.test(norm)) return text;
  const found = lookup(table, norm, 0);
  if (found === undefined) return text;
  const lead = /^\s*/.exec(text)![0];
  const trail = /\s*$/.exec(text)![0];
  return lead + found + trail;
}

export function translateTemplate(table: Table, template: string, values: string[]): string {
  const filled = fill(template, (n) => values[n - 1] ?? '');
  const entry = table.templates.get(normalise(template));
  if (table.code === 'en' || entry === undefined || table.exact.has(normalise(filled))) {
    return translate(table, filled);
  }
  const body = fill(entry, (n) => {
    const v = values[n - 1] ?? '';
    const norm = normalise(v);
    if (norm === '' || !letter.test(norm)) return v;
    return lookup(table, norm, 1) ?? v;
  });
  const lead = /^\s*/.exec(template)![0];
  const trail = /\s*$/.exec(template)![0];
  return lead + body + trail;
}

// The simpler form for layout blocks (pager, version line, dialog buttons):
// the template is translated as any text, then the values go in.
export function translateLayout(table: Table, template: string, values: string[]): string {
  return fill(translate(table, template), (n) => values[n - 1] ?? '');
}

// The page's one table, chosen at start.
let current: Table = englishTable();

export function useTable(table: Table): void {
  current = table;
}

export function currentLanguage(): string {
  return current.code;
}

export function t(text: string): string {
  return translate(current, text);
}

export function tt(template: string, ...values: string[]): string {
  return translateTemplate(current, template, values);
}

export function tl(template: string, ...values: string[]): string {
  return translateLayout(current, template, values);
}
