import { describe, expect, it } from 'vitest';
import { type Box, changedBox, cropI420, type FrameLike, Painter, type Plane, type Planes } from './damage';

// An I420 picture with the given strides (at least the plane widths) and
// planes starting `lead` bytes into the buffer.
function picture(w: number, h: number, strides: [number, number, number], lead = 0) {
  const cw = Math.ceil(w / 2);
  const ch = Math.ceil(h / 2);
  const layout: Plane[] = [];
  let at = lead;
  for (let p = 0; p < 3; p++) {
    layout.push({ offset: at, stride: strides[p] });
    at += strides[p] * (p === 0 ? h : ch);
  }
  const data = new Uint8Array(at);
  // Padding bytes differ between copies: they must never count as a change.
  const set = (p: number, x: number, y: number, v: number) => {
    data[layout[p].offset + y * layout[p].stride + x] = v;
  };
  return { data, layout, w, h, cw, ch, set };
}

// The changed area by looking at every sample, widened the same way.
function reference(a: Uint8Array, b: Uint8Array, layout: Plane[], w: number, h: number): Box | null {
  let x0 = Infinity;
  let y0 = Infinity;
  let x1 = -1;
  let y1 = -1;
  for (let p = 0; p < 3; p++) {
    const s = p === 0 ? 1 : 2;
    for (let y = 0; y < Math.ceil(h / s); y++)
      for (let x = 0; x < Math.ceil(w / s); x++) {
        const i = layout[p].offset + y * layout[p].stride + x;
        if (a[i] === b[i]) continue;
        x0 = Math.min(x0, x * s);
        y0 = Math.min(y0, y * s);
        x1 = Math.max(x1, x * s + s);
        y1 = Math.max(y1, y * s + s);
      }
  }
  if (x1 < 0) return null;
  x0 = Math.max(0, (x0 - 2) & ~1);
  y0 = Math.max(0, (y0 - 2) & ~1);
  x1 = Math.min(w, (x1 + 3) & ~1);
  y1 = Math.min(h, (y1 + 3) & ~1);
  return { x: x0, y: y0, width: x1 - x0, height: y1 - y0 };
}

describe('changedBox', () => {
  it('finds nothing in equal pictures, whatever their padding holds', () => {
    const a = picture(64, 32, [72, 40, 40]);
    const b = picture(64, 32, [72, 40, 40]);
    b.data.set(a.data);
    for (let y = 0; y < 32; y++) b.data[a.layout[0].offset + y * 72 + 66] = 9; // beyond the width
    expect(changedBox(a.data, b.data, a.layout, 64, 32)).toBeNull();
  });

  it.each([
    ['a luma sample at the top left', 0, 0, 0, { x: 0, y: 0, width: 4, height: 4 }],
    ['a luma sample at the bottom right', 0, 63, 31, { x: 60, y: 28, width: 4, height: 4 }],
    ['a luma sample inside', 0, 21, 10, { x: 18, y: 8, width: 6, height: 6 }],
    ['a chroma sample, which covers 2 x 2 pixels', 1, 10, 5, { x: 18, y: 8, width: 6, height: 6 }],
    ['the last chroma sample', 2, 31, 15, { x: 60, y: 28, width: 4, height: 4 }],
  ])('widens %s by two pixels within the picture', (_what, plane, x, y, box) => {
    const a = picture(64, 32, [64, 32, 32]);
    const b = picture(64, 32, [64, 32, 32]);
    b.set(plane as number, x as number, y as number, 1);
    expect(changedBox(a.data, b.data, a.layout, 64, 32)).toEqual(box);
  });

  it('sees a change past the last whole word of a row that also changed earlier', () => {
    const a = picture(38, 8, [40, 20, 20]);
    const b = picture(38, 8, [40, 20, 20]);
    b.set(0, 5, 3, 1);
    b.set(0, 37, 3, 1);
    expect(changedBox(a.data, b.data, a.layout, 38, 8)).toEqual({ x: 2, y: 0, width: 36, height: 6 });
  });

  it('covers every change, however the planes lie in memory', () => {
    // Word-aligned rows, rows at odd offsets, widths that are not a multiple
    // of four (tail bytes) and odd sizes: each compared with a plain scan.
    const shapes: [number, number, [number, number, number], number][] = [
      [64, 48, [64, 32, 32], 0],
      [66, 34, [68, 36, 36], 0],
      [37, 21, [37, 19, 19], 0],
      [40, 20, [41, 23, 21], 3],
      [7, 5, [8, 4, 4], 1],
    ];
    let seed = 5;
    const rnd = (n: number) => {
      seed = (seed * 1103515245 + 12345) & 0x7fffffff;
      return seed % n;
    };
    for (const [w, h, strides, lead] of shapes) {
      for (let round = 0; round < 40; round++) {
        const a = picture(w, h, strides, lead);
        const b = picture(w, h, strides, lead);
        for (let k = rnd(4); k > 0; k--) {
          const p = rnd(3);
          b.set(p, rnd(p ? a.cw : w), rnd(p ? a.ch : h), 1 + rnd(255));
        }
        const want = reference(a.data, b.data, a.layout, w, h);
        expect(changedBox(a.data, b.data, a.layout, w, h), `${w}x${h} round ${round}`).toEqual(want);
        // The same planes seen through a view that starts off a word boundary.
        const ua = new Uint8Array(a.data.length + 1).subarray(1);
        const ub = new Uint8Array(b.data.length + 1).subarray(1);
        ua.set(a.data);
        ub.set(b.data);
        expect(changedBox(ua, ub, a.layout, w, h)).toEqual(want);
      }
    }
  });
});

describe('cropI420', () => {
  it.each([
    ['the top left corner', { x: 0, y: 0, width: 4, height: 2 }],
    ['a part inside', { x: 6, y: 4, width: 8, height: 6 }],
    ['the bottom right corner of an odd-sized picture', { x: 8, y: 6, width: 3, height: 3 }],
  ])('copies %s plane by plane', (_what, box) => {
    const p = picture(11, 9, [12, 7, 9], 5);
    p.data.forEach((_, i) => (p.data[i] = (i * 7) & 255));
    const out = cropI420(p.data, p.layout, box);
    const cw = Math.ceil(box.width / 2);
    const ch = Math.ceil(box.height / 2);
    const want: number[] = [];
    for (let y = 0; y < box.height; y++) for (let x = 0; x < box.width; x++) want.push(p.data[p.layout[0].offset + (box.y + y) * 12 + box.x + x]);
    for (const [k, stride] of [[1, 7], [2, 9]])
      for (let y = 0; y < ch; y++) for (let x = 0; x < cw; x++) want.push(p.data[p.layout[k].offset + (box.y / 2 + y) * stride + box.x / 2 + x]);
    expect(Array.from(out)).toEqual(want);
  });
});

// A decoded picture as the painter sees it: I420 planes copied out on
// request, after `delay` turns of the event loop.
class Frame implements FrameLike {
  closed = false;
  visibleRect: { x: number; y: number; width: number; height: number };
  constructor(
    readonly pic: ReturnType<typeof picture>,
    readonly format: string | null = 'I420',
    readonly delay = 0,
    readonly fail = false,
  ) {
    this.visibleRect = { x: 0, y: 0, width: pic.w, height: pic.h };
  }
  get displayWidth() {
    return this.pic.w;
  }
  get displayHeight() {
    return this.pic.h;
  }
  allocationSize() {
    return this.pic.data.length;
  }
  async copyTo(dest: Uint8Array) {
    for (let i = 0; i < this.delay; i++) await new Promise((r) => setTimeout(r, 0));
    if (this.fail) throw new Error('copy');
    dest.set(this.pic.data);
    return this.pic.layout;
  }
  close() {
    this.closed = true;
  }
}

function setup() {
  const drawn: { frame: Frame; box: Box | null }[] = [];
  const surface = {
    width: 0,
    height: 0,
    fails: 0,
    failPart: false,
    draw: (frame: Frame, planes: Planes | null) => {
      // The copy goes along whenever the picture could be copied.
      if (frame.format === 'I420' && !frame.fail) expect(planes?.data).toEqual(frame.pic.data);
      else expect(planes).toBeNull();
      surface.drawn(frame, null);
    },
    drawPart: (frame: Frame, box: Box, planes: Uint8Array) => {
      if (surface.failPart) throw new Error('part');
      expect(planes).toEqual(cropI420(frame.pic.data, frame.pic.layout, box));
      surface.drawn(frame, box);
    },
    drawn: (frame: Frame, box: Box | null) => {
      expect(frame.closed).toBe(false);
      if (surface.fails > 0) {
        surface.fails--;
        throw new Error('draw');
      }
      drawn.push({ frame, box });
    },
  };
  const painter = new Painter(surface);
  return { painter, surface, drawn };
}

const plain = (w = 64, h = 32) => picture(w, h, [w, w / 2, w / 2]);
const withSquare = (x: number, y: number, size: number) => {
  const p = plain();
  for (let j = y; j < y + size; j++) for (let i = x; i < x + size; i++) p.set(0, i, j, 200);
  return p;
};

describe('Painter', () => {
  it('draws the first picture whole, then only what changed, and nothing for an equal one', async () => {
    const { painter, surface, drawn } = setup();
    const frames = [new Frame(plain()), new Frame(withSquare(10, 6, 4)), new Frame(withSquare(10, 6, 4)), new Frame(plain())];
    for (const f of frames) painter.draw(f);
    await painter.idle();
    expect([surface.width, surface.height]).toEqual([64, 32]);
    expect(drawn.map((d) => [frames.indexOf(d.frame), d.box])).toEqual([
      [0, null],
      [1, { x: 8, y: 4, width: 8, height: 8 }],
      [3, { x: 8, y: 4, width: 8, height: 8 }],
    ]);
    expect(frames.every((f) => f.closed)).toBe(true);
  });

  it('draws a picture whole when most of it changed, or when the changed part has an odd size', async () => {
    const { painter, drawn } = setup();
    painter.draw(new Frame(plain()));
    painter.draw(new Frame(withSquare(0, 0, 32)));
    const odd = () => picture(63, 31, [64, 32, 32]);
    const changed = odd();
    changed.set(0, 62, 30, 1);
    painter.draw(new Frame(odd()));
    painter.draw(new Frame(changed));
    await painter.idle();
    expect(drawn.map((d) => d.box)).toEqual([null, null, null, null]);
  });

  it('draws whole what it cannot compare: a new size, another format, a failed copy, a canvas drawn on by others', async () => {
    const { painter, surface, drawn } = setup();
    const frames = [
      new Frame(plain()),
      new Frame(plain(32, 16)), // another size
      new Frame(withSquare(1, 1, 2), 'NV12'),
      new Frame(plain(), 'NV12'),
      new Frame(plain()), // the last one drawn could not be copied
      new Frame(withSquare(1, 1, 2), 'I420', 0, true),
      new Frame(plain()),
    ];
    for (const f of frames.slice(0, 4)) painter.draw(f);
    await painter.idle();
    expect([surface.width, surface.height]).toEqual([64, 32]);
    for (const f of frames.slice(4)) painter.draw(f);
    await painter.idle();
    painter.forget();
    const after = new Frame(plain());
    painter.draw(after);
    await painter.idle();
    expect(drawn.map((d) => [frames.indexOf(d.frame), d.box])).toEqual([
      [0, null],
      [1, null],
      [2, null],
      [3, null],
      [4, null],
      [5, null],
      [6, null],
      [-1, null],
    ]);
    expect([...frames, after].every((f) => f.closed)).toBe(true);
  });

  it('draws the whole picture at once when a part cannot be drawn', async () => {
    const { painter, surface, drawn } = setup();
    painter.draw(new Frame(plain()));
    await painter.idle();
    surface.failPart = true;
    const changed = new Frame(withSquare(4, 4, 4));
    painter.draw(changed);
    await painter.idle();
    expect(drawn.map((d) => [d.frame, d.box])).toEqual([
      [drawn[0].frame, null],
      [changed, null],
    ]);
  });

  it('goes on after a failed draw, with the next picture whole', async () => {
    const { painter, surface, drawn } = setup();
    painter.draw(new Frame(plain()));
    await painter.idle();
    surface.fails = 2; // the part, then the whole picture
    const failed = new Frame(withSquare(4, 4, 4));
    const next = new Frame(withSquare(4, 4, 4));
    painter.draw(failed);
    painter.draw(next);
    await painter.idle();
    expect(drawn.map((d) => d.box)).toEqual([null, null]);
    expect(drawn[1].frame).toBe(next);
    expect(failed.closed).toBe(true);
  });

  it('draws in the order pictures came even when their copies finish out of order', async () => {
    const { painter, drawn } = setup();
    const frames = [new Frame(plain(), 'I420', 3), new Frame(withSquare(40, 8, 4), 'I420', 2), new Frame(withSquare(4, 8, 4), 'I420', 0)];
    for (const f of frames) painter.draw(f);
    await painter.idle();
    expect(drawn.map((d) => frames.indexOf(d.frame))).toEqual([0, 1, 2]);
    // The third is compared with the second, not with the first.
    expect(drawn[2].box).toEqual({ x: 2, y: 6, width: 44, height: 8 });
  });

  it('closes pictures without drawing them once stopped, also one being copied', async () => {
    const { painter, drawn } = setup();
    const slow = new Frame(plain(), 'I420', 3);
    const later = new Frame(plain());
    painter.draw(slow);
    await new Promise((r) => setTimeout(r, 0));
    painter.stop();
    painter.draw(later);
    await painter.idle();
    expect(drawn).toEqual([]);
    expect(slow.closed && later.closed).toBe(true);
  });
});
