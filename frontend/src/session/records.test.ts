import { describe, expect, it } from 'vitest';
import { readSamples, readStrips, readVideo, RecordReader, soundStart } from './records';
import { pointerPosition } from './pointer';

function record(kind: number, payload: number[]): number[] {
  const n = payload.length;
  return [kind, (n >>> 24) & 255, (n >>> 16) & 255, (n >>> 8) & 255, n & 255, ...payload];
}

// Feeds the bytes in chunks cut at the given offsets and collects the records.
function readCut(bytes: number[], cuts: number[]) {
  const reader = new RecordReader();
  const out: [number, number[]][] = [];
  let at = 0;
  for (const end of [...cuts, bytes.length]) {
    for (const r of reader.push(new Uint8Array(bytes.slice(at, end)))) out.push([r.kind, [...r.payload]]);
    at = end;
  }
  return { out, pending: reader.pending };
}

describe('RecordReader', () => {
  const big = Array.from({ length: 300 }, (_, i) => i & 255);
  const stream = [...record(1, [9, 8, 7]), ...record(2, []), ...record(7, [1]), ...record(1, big), ...record(2, [5, 6])];
  const want: [number, number[]][] = [[1, [9, 8, 7]], [2, []], [7, [1]], [1, big], [2, [5, 6]]];

  it.each([
    ['one chunk', []],
    ['inside the first header', [2]],
    ['right after a header', [5]],
    ['between records', [8, 13]],
    ['inside the length bytes and the big payload', [16, 20, 100, 200]],
    ['one byte at a time', Array.from({ length: stream.length - 1 }, (_, i) => i + 1)],
    ['empty chunks among them', [0, 0, 3, 3, 3]],
  ])('yields exactly the records sent, cut %s', (_, cuts) => {
    const { out, pending } = readCut(stream, cuts);
    expect(out).toEqual(want);
    expect(pending).toBe(0);
  });

  it('holds a partial record back until the rest arrives', () => {
    const reader = new RecordReader();
    const bytes = record(1, [1, 2, 3, 4]);
    expect(reader.push(new Uint8Array(bytes.slice(0, 7)))).toEqual([]);
    expect(reader.pending).toBe(7);
    const rest = reader.push(new Uint8Array(bytes.slice(7)));
    expect(rest.map((r) => [...r.payload])).toEqual([[1, 2, 3, 4]]);
  });

  it('reads lengths as unsigned big-endian', () => {
    const reader = new RecordReader();
    expect(reader.push(new Uint8Array([1, 0x80, 0, 0, 0, 1, 2]))).toEqual([]);
    expect(reader.pending).toBe(7);
  });
});

describe('video payload', () => {
  it('reads the six header bytes', () => {
    const f = readVideo(new Uint8Array([3, 1, 0x07, 0x80, 0x04, 0x38, 0xaa, 0xbb]));
    expect(f && { ...f, data: [...f.data] }).toEqual({ codec: 3, key: true, width: 1920, height: 1080, data: [0xaa, 0xbb] });
    expect(readVideo(new Uint8Array([1, 0, 0, 16, 0, 16]))?.key).toBe(false);
    expect(readVideo(new Uint8Array([1, 0, 0, 16, 0]))).toBeNull();
  });
});

describe('strip list', () => {
  const strip = (x: number, y: number, w: number, h: number, jpeg: number[]) => [
    x >> 8, x & 255, y >> 8, y & 255, w >> 8, w & 255, h >> 8, h & 255, 0, 0, jpeg.length >> 8, jpeg.length & 255, ...jpeg,
  ];
  const two = [...strip(0, 0, 1920, 64, [1, 2, 3]), ...strip(16, 300, 32, 16, [4])];

  it('reads every strip in order', () => {
    expect(readStrips(new Uint8Array(two)).map((s) => [s.x, s.y, s.width, s.height, [...s.jpeg]])).toEqual([
      [0, 0, 1920, 64, [1, 2, 3]],
      [16, 300, 32, 16, [4]],
    ]);
  });

  it.each([
    ['an incomplete header', two.length - 13 + 5, 1],
    ['an incomplete image', two.length - 1, 1],
    ['nothing after the first', 15, 1],
    ['no data', 0, 0],
  ])('stops at %s', (_, cut, count) => expect(readStrips(new Uint8Array(two.slice(0, cut)))).toHaveLength(count));
});

describe('sound', () => {
  it('turns little-endian interleaved samples into two channels', () => {
    const [l, r] = readSamples(new Uint8Array([0x00, 0x80, 0xff, 0x7f, 0x00, 0x40, 0x00, 0x00, 0x01]));
    expect([...l]).toEqual([-1, 0.5]);
    expect([...r]).toEqual([32767 / 32768, 0]);
  });

  it.each([
    ['on time', 10.1, 10, 10.1],
    ['at the lower edge', 10.02, 10, 10.02],
    ['too close', 10.019, 10, 10.06],
    ['behind after a pause', 4, 10, 10.06],
    ['at the upper edge', 10.5, 10, 10.5],
    ['too far ahead', 10.51, 10, 10.06],
  ])('schedules a block %s', (_, next, now, want) => expect(soundStart(next, now)).toBeCloseTo(want, 9));
});

describe('pointerPosition', () => {
  const wide = { left: 100, top: 50, width: 1000, height: 400 }; // picture 800x400 shows 800 wide, bars of 100
  const pic = { width: 800, height: 400 };

  it.each([
    ['the centre', 600, 250, { x: 0.5, y: 0.5 }],
    ['the top left of the picture', 200, 50, { x: 0, y: 0 }],
    ['the right edge of the picture', 1000, 450, { x: 1, y: 1 }],
    ['the bar beside the picture', 150, 250, null],
    ['just past the right edge', 1000.5, 250, null],
    ['above the box', 600, 49, null],
  ])('at %s', (_, px, py, want) => {
    const got = pointerPosition(wide, pic, px, py);
    if (want === null) expect(got).toBeNull();
    else {
      expect(got!.x).toBeCloseTo(want.x, 9);
      expect(got!.y).toBeCloseTo(want.y, 9);
    }
  });

  it('scales a tall picture by its height', () => {
    const got = pointerPosition({ left: 0, top: 0, width: 400, height: 200 }, { width: 100, height: 200 }, 175, 100);
    expect(got).toEqual({ x: 0.25, y: 0.5 });
  });

  it.each([
    [{ left: 0, top: 0, width: 0, height: 10 }, pic],
    [wide, { width: 0, height: 0 }],
  ])('has no position without area', (box, picture) => expect(pointerPosition(box, picture, 0, 0)).toBeNull());
});
