import { describe, expect, it } from 'vitest';
import {
  buildTable, direction, englishTable, looksLikeData, pickLanguage, translate, translateLayout, translateTemplate,
} from './i18n';

const de = buildTable('de', {
  'A computer': 'Ein Computer',
  Cancel: 'Abbrechen',
  Home: 'Start',
  'Wrong password': 'Falsches Passwort',
  'Remove Alice?': 'Alice löschen?',
  'Connect to {1}': 'Verbinden mit {1}',
  'Session with {1}': 'Sitzung mit {1}',
  'Monitor {1} of {2}': 'Bildschirm {1} von {2}',
  'Remove {1}?': '{1} entfernen?',
  'Go to {1}': 'Gehe zu {1}',
  '{1} per page': '{1} pro Seite',
  '{1} to {2}': '{1} bis {2}',
  'Page {1} of {2}': 'Seite {1} von {2}',
  '{1} ({2}) wants to connect to this computer.': '{1} ({2}) möchte sich mit diesem Computer verbinden.',
  'Skipped empty': '',
  'Skipped number': 5,
});

describe('translate', () => {
  it.each([
    // exact entries, white space normalised, the text's own ends kept
    ['Cancel', 'Abbrechen'],
    ['  Cancel\n', '  Abbrechen\n'],
    [' Wrong \t  password ', ' Falsches Passwort '],
    ['Skipped empty', 'Skipped empty'],
    ['Skipped number', 'Skipped number'],
    // nothing to translate
    ['', ''],
    ['123 456', '123 456'],
    ['Not a known text', 'Not a known text'],
    // templates with values that look like data
    ['Connect to 123 456 789', 'Verbinden mit 123 456 789'],
    ['Monitor 2 of 3', 'Bildschirm 2 von 3'],
    ['Connect to alice-pc', 'Verbinden mit alice-pc'],
    // the longest pattern wins over a shorter one that also matches
    ['Connect to 123456789', 'Verbinden mit 123456789'],
    ['5 to 7', '5 bis 7'],
    // weak patterns take only data, or an exact entry through a slot
    ['Session with Alice', 'Session with Alice'],
    ['Session with 123 456 789', 'Sitzung mit 123 456 789'],
    ['Go to Home', 'Gehe zu Start'],
    ['Go to Alice', 'Go to Alice'],
    ['Go to alice.example', 'Gehe zu alice.example'],
    ['50 per page', '50 pro Seite'],
    ['many per page', 'many per page'],
    ['Home to Cancel', 'Home to Cancel'],
    // data-looking values: quoted, digit-led up to three words, marks without spaces
    ['„viele Zeilen“ per page', '„viele Zeilen“ pro Seite'],
    ['«many rows» per page', '«many rows» pro Seite'],
    ['"many rows" per page', '"many rows" pro Seite'],
    ['\u2018many rows\u2019 per page', '\u2018many rows\u2019 pro Seite'],
    ['"many rows per page', '"many rows per page'],
    ['10 more rows per page', '10 more rows pro Seite'],
    ['10 more rows here per page', '10 more rows here per page'],
    ['user@host per page', 'user@host pro Seite'],
    ['C:\\Users per page', 'C:\\Users pro Seite'],
    ['#tag per page', '#tag pro Seite'],
    ['snake_case per page', 'snake_case pro Seite'],
    // strong patterns: values that are prose when the text is mostly value
    ['Remove Alice Smith?', 'Alice Smith entfernen?'],
    ['Remove the old files from the shared folder?', 'Remove the old files from the shared folder?'],
    ['Remove four short plain words?', 'four short plain words entfernen?'],
    ['Remove five short plain prose words?', 'Remove five short plain prose words?'],
    ['Remove it if it is?', 'Remove it if it is?'],
    ['Remove what has BEEN?', 'Remove what has BEEN?'],
    ['Remove A computer?', 'Ein Computer entfernen?'],
    // a text that is not mostly value takes longer prose values
    [
      'The old laptop of my sister (123 456 789) wants to connect to this computer.',
      'The old laptop of my sister (123 456 789) möchte sich mit diesem Computer verbinden.',
    ],
    // values are looked up once more, at depth 1, where only data-filled patterns count
    ['A computer (123 456 789) wants to connect to this computer.', 'Ein Computer (123 456 789) möchte sich mit diesem Computer verbinden.'],
    ['Monitor 1 of 2 (123 456 789) wants to connect to this computer.', 'Bildschirm 1 von 2 (123 456 789) möchte sich mit diesem Computer verbinden.'],
    ['Go to 5 (1) wants to connect to this computer.', 'Gehe zu 5 (1) möchte sich mit diesem Computer verbinden.'],
    ['Session with Bob (1) wants to connect to this computer.', 'Session with Bob (1) möchte sich mit diesem Computer verbinden.'],
    // a captured value spans line breaks
    ['Connect to 12\n34', 'Verbinden mit 12 34'],
  ])('%j → %j', (text, want) => expect(translate(de, text)).toBe(want));

  it('leaves every text alone in English', () => {
    expect(translate(englishTable(), 'Cancel')).toBe('Cancel');
    expect(translate(buildTable('en', { Cancel: 'X' }), 'Cancel')).toBe('Cancel');
  });

  it('keeps the order of the map among patterns of equal length', () => {
    const first = buildTable('de', { 'Aa: {1}': 'first {1}', '{1} :Bb': 'second {1}' });
    expect(translate(first, 'Aa: x y :Bb')).toBe('first x y :Bb');
    const second = buildTable('de', { '{1} :Bb': 'second {1}', 'Aa: {1}': 'first {1}' });
    expect(translate(second, 'Aa: x y :Bb')).toBe('second Aa: x y');
  });

  it('takes pattern characters in the English text literally', () => {
    const table = buildTable('de', { 'Cost (in $) {1}?': 'Kosten {1}?', 'a.b {1}': 'A-B {1}' });
    expect(translate(table, 'Cost (in $) 5?')).toBe('Kosten 5?');
    expect(translate(table, 'axb 5')).toBe('axb 5');
  });
});

describe('looksLikeData', () => {
  it.each([
    ['123', true],
    ['— — —', true],
    ['3 new files', true],
    ['3 new big files', false],
    ['"two words"', true],
    ['»zwei Wörter«', false],
    ['«deux mots»', true],
    ['„zwei Wörter“', true],
    ['alice', false],
    ['alice.pc', true],
    ['v2', true],
    ['two words', false],
  ])('%j: %s', (value, want) => expect(looksLikeData(value)).toBe(want));
});

describe('translateTemplate', () => {
  it.each([
    [['Connect to {1}', '123 456 789'], 'Verbinden mit 123 456 789'],
    [['Session with {1}', 'Alice'], 'Sitzung mit Alice'],
    [['Session with {1}', 'A computer'], 'Sitzung mit Ein Computer'],
    [['Session with {1}', 'Monitor 1 of 2'], 'Sitzung mit Bildschirm 1 von 2'],
    [['Session with {1}', 'Session with Alice'], 'Sitzung mit Session with Alice'],
    [['Remove {1}?', 'Alice'], 'Alice löschen?'],
    [['Monitor {1} of {2}', '1'], 'Bildschirm 1 von '],
    [['Unknown {1}', 'Home'], 'Unknown Home'],
    [['  Connect to {1} ', '5'], '  Verbinden mit 5 '],
    [['{1} to {2}', '  ', 'Home'], '   bis Start'],
  ])('%j → %j', ([template, ...values], want) => expect(translateTemplate(de, template, values)).toBe(want));

  it('fills the English template in English', () => {
    expect(translateTemplate(englishTable(), 'Connect to {1}', ['123 456 789'])).toBe('Connect to 123 456 789');
  });

  it('puts values into the translated layout template as they are', () => {
    expect(translateLayout(de, 'Page {1} of {2}', ['2', '5'])).toBe('Seite 2 von 5');
    expect(translateLayout(de, 'Session with {1}', ['Home'])).toBe('Sitzung mit Home');
    expect(translateLayout(englishTable(), 'Page {1} of {2}', ['2', '5'])).toBe('Page 2 of 5');
  });
});

describe('language', () => {
  it.each([
    ['pt-BR', 'pt'],
    ['de', 'de'],
    ['AR', 'ar'],
    ['zh_TW', 'zh'],
    ['sv-SE', 'en'],
    ['en-US', 'en'],
    ['C', 'en'],
    ['', 'en'],
    [undefined, 'en'],
  ])('%j picks %j', (preferred, code) => expect(pickLanguage(preferred)).toBe(code));

  it.each([
    ['ar', 'rtl'],
    ['fa', 'rtl'],
    ['ur', 'rtl'],
    ['de', 'ltr'],
    ['en', 'ltr'],
  ])('%s runs %s', (code, dir) => expect(direction(code)).toBe(dir));
});
