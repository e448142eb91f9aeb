#!/usr/bin/env node
// Checks the language files against lang/keys.json, the one list of the page's
// English texts in their file order.
//
// For every language it proves: lang/<code>.json holds exactly those keys in that
// order, written as two-space JSON without a final line feed; lang/src/<code>.txt has
// one line "N|translation" per key, numbered 1..N in order, and each of its texts is
// the one in the JSON file; no translation is empty or padded with white space; each
// translation carries the same {n} placeholders as its English text, each as often;
// names that stay as they are (the product name, the key combination shown on the
// session tool bar) are kept; and no translation is a copy of the English text unless
// the language really uses that word (the allow-list below says why for each).
//
//   node tools/check-lang.mjs          check, exit status 1 on any fault
//   node tools/check-lang.mjs --write  first rebuild every lang/<code>.json from
//                                      lang/src/<code>.txt, then check

import { readFileSync, writeFileSync, existsSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const langDir = join(root, 'lang');

export const LANGUAGES = ['ar', 'bn', 'de', 'es', 'fa', 'fr', 'hi', 'id', 'it', 'ja',
  'ko', 'nl', 'pl', 'pt', 'ru', 'tr', 'uk', 'ur', 'vi', 'zh'];

// Texts that must appear unchanged in a translation whenever the English has them.
const KEPT_NAMES = ['Tazu Remote', 'Ctrl+Alt+Del'];

// English texts a language keeps as they are, with the reason.
const SAME_AS_ENGLISH = {
  de: {
    'ID': 'German software writes "ID" for an identification number',
    'ID {1}': 'as "ID"',
    'Chat': 'the usual German word for a chat',
    'Name': 'the German word is spelled the same',
    'Online': 'the usual German status word',
    'Offline': 'the usual German status word',
    'Version {1}': 'the German word is spelled the same',
  },
  es: {
    'ID': 'Spanish software writes "ID" for an identification number',
    'ID {1}': 'as "ID"',
    'Chat': 'the usual Spanish word for a chat',
    'Control': 'the Spanish word is spelled the same',
  },
  fr: {
    'ID': 'French software writes "ID" for an identification number',
    'ID {1}': 'as "ID"',
    'Chat': 'the usual French word for a chat',
    'Direct': 'the French word is spelled the same',
    'Message': 'the French word is spelled the same',
    'Pages': 'the French word is spelled the same',
    'Session': 'the French word is spelled the same',
    'Version {1}': 'the French word is spelled the same',
  },
  id: {
    'ID': 'Indonesian uses "ID" for an identification number',
    'ID {1}': 'as "ID"',
  },
  it: {
    'ID': 'Italian software writes "ID" for an identification number',
    'ID {1}': 'as "ID"',
    'Chat': 'the usual Italian word for a chat',
    'Online': 'the usual Italian status word',
    'Offline': 'the usual Italian status word',
    'Home': 'Italian software names the start page "Home"',
    'Password': 'Italian uses the loanword "password"',
  },
  nl: {
    'ID': 'Dutch software writes "ID" for an identification number',
    'ID {1}': 'as "ID"',
    'Chat': 'the usual Dutch word for a chat',
    'Online': 'the usual Dutch status word',
    'Offline': 'the usual Dutch status word',
  },
  pl: {
    'ID': 'Polish software writes "ID" for an identification number',
    'ID {1}': 'as "ID"',
    'Online': 'the usual Polish status word',
    'Offline': 'the usual Polish status word',
  },
  pt: {
    'ID': 'Portuguese software writes "ID" for an identification number',
    'ID {1}': 'as "ID"',
    'Chat': 'the usual Brazilian Portuguese word for a chat',
    'Online': 'the usual Brazilian Portuguese status word',
    'Offline': 'the usual Brazilian Portuguese status word',
  },
  tr: {
    'ID': 'Turkish software writes "ID" for an identification number',
    'ID {1}': 'as "ID"',
  },
  vi: {
    'ID': 'Vietnamese software writes "ID" for an identification number',
    'ID {1}': 'as "ID"',
  },
  ja: { 'ID': 'Japanese software writes "ID" in Latin letters', 'ID {1}': 'as "ID"' },
  ko: { 'ID': 'Korean software writes "ID" in Latin letters', 'ID {1}': 'as "ID"' },
  zh: { 'ID': 'Chinese software writes "ID" in Latin letters', 'ID {1}': 'as "ID"' },
  ru: { 'ID': 'Russian software writes "ID" in Latin letters', 'ID {1}': 'as "ID"' },
  uk: { 'ID': 'Ukrainian software writes "ID" in Latin letters', 'ID {1}': 'as "ID"' },
  ar: {},
  fa: {},
  ur: {},
  hi: {},
  bn: {},
};

const placeholders = (text) => (text.match(/\{[1-9]\}/g) ?? []).sort().join(',');

function readKeys(faults) {
  const keys = JSON.parse(readFileSync(join(langDir, 'keys.json'), 'utf8'));
  if (!Array.isArray(keys) || keys.some((k) => typeof k !== 'string' || k === '')) {
    faults.push('keys.json: must be a list of non-empty texts');
    return [];
  }
  const seen = new Set();
  for (const k of keys) {
    if (seen.has(k)) faults.push(`keys.json: "${k}" appears twice`);
    seen.add(k);
  }
  return keys;
}

// Reads lang/src/<code>.txt; returns the texts by line, or null when unreadable.
function readSource(code, keys, faults) {
  const path = join(langDir, 'src', `${code}.txt`);
  if (!existsSync(path)) {
    faults.push(`src/${code}.txt: missing`);
    return null;
  }
  const lines = readFileSync(path, 'utf8').replace(/\n$/, '').split('\n');
  const texts = [];
  lines.forEach((line, i) => {
    const bar = line.indexOf('|');
    const number = bar < 0 ? '' : line.slice(0, bar);
    if (number !== String(i + 1)) {
      faults.push(`src/${code}.txt line ${i + 1}: must start with "${i + 1}|"`);
    }
    texts.push(bar < 0 ? '' : line.slice(bar + 1));
  });
  if (lines.length !== keys.length) {
    faults.push(`src/${code}.txt: ${lines.length} lines, expected ${keys.length}`);
  }
  return texts;
}

function writeJson(code, keys, texts) {
  const map = {};
  keys.forEach((k, i) => { map[k] = texts[i] ?? ''; });
  writeFileSync(join(langDir, `${code}.json`), JSON.stringify(map, null, 2));
}

function checkLanguage(code, keys, faults) {
  const texts = readSource(code, keys, faults);
  const jsonPath = join(langDir, `${code}.json`);
  if (!existsSync(jsonPath)) {
    faults.push(`${code}.json: missing`);
    return;
  }
  const raw = readFileSync(jsonPath, 'utf8');
  let map;
  try {
    map = JSON.parse(raw);
  } catch (e) {
    faults.push(`${code}.json: not JSON: ${e.message}`);
    return;
  }
  if (map === null || typeof map !== 'object' || Array.isArray(map)) {
    faults.push(`${code}.json: must be a JSON object`);
    return;
  }
  // Writing the object back must give the file itself: this catches keys given twice
  // (JSON.parse keeps the last one silently) and any other layout.
  if (JSON.stringify(map, null, 2) !== raw) {
    faults.push(`${code}.json: not in the canonical layout (two-space JSON, no final line feed, no repeated key)`);
  }
  const got = Object.keys(map);
  const wanted = new Set(keys);
  for (const k of got) if (!wanted.has(k)) faults.push(`${code}.json: unknown key "${k}"`);
  for (const k of keys) if (!(k in map)) faults.push(`${code}.json: missing key "${k}"`);
  if (got.length === keys.length && got.every((k, i) => k === keys[i]) === false) {
    const i = got.findIndex((k, j) => k !== keys[j]);
    faults.push(`${code}.json: key ${i + 1} is "${got[i]}", expected "${keys[i]}"`);
  }
  const allowed = SAME_AS_ENGLISH[code] ?? {};
  keys.forEach((key, i) => {
    const value = map[key];
    const where = `${code} #${i + 1} "${key}"`;
    if (typeof value !== 'string') {
      if (key in map) faults.push(`${where}: translation is not a text`);
      return;
    }
    if (value.trim() === '') faults.push(`${where}: empty translation`);
    else if (value !== value.trim() || /\s{2}|[\n\r\t]/.test(value)) {
      faults.push(`${where}: white space around or doubled inside the translation`);
    }
    if (placeholders(value) !== placeholders(key)) {
      faults.push(`${where}: placeholders [${placeholders(value)}] differ from [${placeholders(key)}]`);
    }
    for (const name of KEPT_NAMES) {
      const count = (s) => s.split(name).length - 1;
      if (count(value) !== count(key)) faults.push(`${where}: "${name}" must stay as it is`);
    }
    if (value === key && !(key in allowed)) faults.push(`${where}: left in English`);
    if (value !== key && key in allowed) faults.push(`${where}: allow-listed as kept in English, but translated`);
    if (texts && texts[i] !== undefined && texts[i] !== value) {
      faults.push(`${where}: src/${code}.txt line ${i + 1} differs from ${code}.json`);
    }
  });
}

function main() {
  const faults = [];
  const keys = readKeys(faults);
  if (process.argv.includes('--write')) {
    for (const code of LANGUAGES) {
      const texts = readSource(code, keys, []);
      if (texts) writeJson(code, keys, texts);
    }
  }
  for (const code of Object.keys(SAME_AS_ENGLISH)) {
    if (!LANGUAGES.includes(code)) faults.push(`allow-list names unknown language "${code}"`);
  }
  for (const code of LANGUAGES) checkLanguage(code, keys, faults);
  if (faults.length > 0) {
    for (const f of faults) console.error(f);
    console.error(`${faults.length} fault(s) in the language files`);
    process.exit(1);
  }
  console.log(`${LANGUAGES.length} languages × ${keys.length} texts: keys, order, placeholders and sources agree`);
}

main();
