import { describe, expect, it } from 'vitest';
import { formatID, formatSize, parseTypedID } from './format';

describe('formatID', () => {
  it.each([
    ['123456789', '123 456 789'],
    ['12345678', '12345678'],
    ['1234567890', '1234567890'],
    ['', ''],
    ['abcdefghi', 'abc def ghi'],
  ])('%j shows as %j', (id, shown) => expect(formatID(id)).toBe(shown));
});

describe('parseTypedID', () => {
  it.each([
    ['123-456 789', '123456789'],
    [' 123 456 789 ', '123456789'],
    ['123\u00a0456\u00a0789', '123456789'],
    ['012345678', null],
    ['12345678', null],
    ['1234567890', null],
    ['12345678x', null],
    ['123.456.789', null],
  ])('%j gives %j', (typed, id) => expect(parseTypedID(typed)).toBe(id));
});

describe('formatSize', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [786432, '768.0 KB'],
    [1572864, '1.5 MB'],
    [5 * 1024 ** 4, '5.0 TB'],
    [3 * 1024 ** 5, '3072.0 TB'],
  ])('%d bytes show as %j', (n, shown) => expect(formatSize(n)).toBe(shown));
});
