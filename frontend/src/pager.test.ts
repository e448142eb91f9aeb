import { describe, expect, it } from 'vitest';
import { parentPath } from './files/paths';
import { progressText, stateLabel, transferRows } from './files/transfers';
import { slice } from './pager';
import type { TransferEvent } from './types';

describe('pages of a list', () => {
  it.each([
    ['empty list has one page', 0, 50, 0, { page: 0, pages: 1, from: 0, to: 0 }],
    ['51 rows, first page', 51, 50, 0, { page: 0, pages: 2, from: 0, to: 50 }],
    ['51 rows, second page', 51, 50, 1, { page: 1, pages: 2, from: 50, to: 51 }],
    ['a page past the end is the last', 120, 50, 7, { page: 2, pages: 3, from: 100, to: 120 }],
    ['the last page is dropped when its rows go', 50, 50, 1, { page: 0, pages: 1, from: 0, to: 50 }],
    ['below the first is the first', 10, 100, -3, { page: 0, pages: 1, from: 0, to: 10 }],
  ])('%s', (_, rows, per, wanted, want) => {
    expect(slice(rows, per, wanted)).toEqual(want);
  });
});

describe('folder above', () => {
  it.each([
    ['C:\\Users\\ana\\Documents', 'C:\\Users\\ana'],
    ['C:\\Users\\ana\\', 'C:\\Users'],
    ['C:\\Users', 'C:\\'],
    ['C:\\', ''],
    ['/home/ana/Documents', '/home/ana'],
    ['/home/ana/', '/home'],
    ['/home', ''],
    ['/', ''],
    ['\\\\server\\share\\dir', '\\\\server\\share'],
  ])('%j goes up to %j', (path, up) => {
    expect(parentPath(path)).toBe(up);
  });
});

describe('transfers', () => {
  const ev = (over: Partial<TransferEvent>): TransferEvent => ({ id: 2, name: 'a.txt', out: false, print: false, size: 0, done: 0, state: 'going', ...over });

  it('lists file transfers by id, leaving print jobs out', () => {
    const rows = transferRows({ 9: ev({ id: 9 }), 3: ev({ id: 3, out: true }), 4: ev({ id: 4, print: true }), 10: ev({ id: 10 }) });
    expect(rows.map((r) => r.id)).toEqual([3, 9, 10]);
    expect(transferRows(undefined)).toEqual([]);
  });

  it.each([
    [{ state: 'going', out: true }, 'Sending'],
    [{ state: 'going', out: false }, 'Receiving'],
    [{ state: 'done' }, 'Done'],
    [{ state: 'failed' }, 'Failed'],
    [{ state: 'cancelled' }, 'Cancelled'],
  ] as [Partial<TransferEvent>, string][])('labels %j as %s', (over, label) => {
    expect(stateLabel(ev(over))).toBe(label);
  });

  it.each([
    [786432, 1572864, '768.0 KB / 1.5 MB'],
    [0, 1023, '0 B / 1023 B'],
    [1024, 5 * 1024 ** 4 * 1024, '1.0 KB / 5120.0 TB'],
  ])('shows %d of %d bytes as %s', (done, size, want) => {
    expect(progressText(ev({ done, size }))).toBe(want);
  });
});
