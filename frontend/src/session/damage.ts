// Redraws only what changed between two decoded pictures. WebKit repaints
// the part of the page a canvas draw touched: a whole 1920x1080 picture
// takes 10-15 ms from the draw to the screen on a software-rendered view, a
// 200x200 area 2-3 ms, and converting only that area to RGB saves most of
// the draw too. A video decoder hands out whole pictures, so the changed
// area is found by comparing the picture's planes with those of the picture
// drawn before, and is drawn from a copy of those planes.

export interface Box {
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface Plane {
  offset: number;
  stride: number;
}

// Pixels added on every side of a changed area: chroma is shared by 2x2
// pixels and the conversion to RGB may blend neighbouring chroma samples,
// so a pixel's colour can change when only the chroma beside it did.
const pad = 2;

// The area of a w x h I420 picture (planes Y, U, V as laid out in `layout`)
// that differs between `before` and `after`, widened by a couple of pixels
// and to even coordinates; null when the pictures are the same.
export function changedBox(before: Uint8Array, after: Uint8Array, layout: readonly Plane[], w: number, h: number): Box | null {
  let x0 = Infinity;
  let y0 = Infinity;
  let x1 = -Infinity;
  let y1 = -Infinity;
  const words = (a: Uint8Array) => new Uint32Array(a.buffer, a.byteOffset, a.byteLength >> 2);
  const wb = before.byteOffset % 4 === 0 ? words(before) : null;
  const wa = after.byteOffset % 4 === 0 ? words(after) : null;
  for (let p = 0; p < 3; p++) {
    const s = p === 0 ? 1 : 2;
    const cols = Math.ceil(w / s);
    const rows = Math.ceil(h / s);
    const { offset, stride } = layout[p];
    for (let r = 0; r < rows; r++) {
      const o = offset + r * stride;
      const span = rowSpan(before, after, wb, wa, o, cols);
      if (!span) continue;
      x0 = Math.min(x0, span[0] * s);
      x1 = Math.max(x1, span[1] * s + 1);
      y0 = Math.min(y0, r * s);
      y1 = Math.max(y1, (r + 1) * s);
    }
  }
  if (x1 < 0) return null;
  // Widened, then out to even coordinates, within the picture.
  x0 = Math.max(0, (x0 - pad) & ~1);
  y0 = Math.max(0, (y0 - pad) & ~1);
  x1 = Math.min(w, (x1 + pad + 1) & ~1);
  y1 = Math.min(h, (y1 + pad + 1) & ~1);
  return { x: x0, y: y0, width: x1 - x0, height: y1 - y0 };
}

// The first and last differing byte of the n bytes at o, relative to o.
// Compared four bytes at a time where the row lies on a word boundary.
function rowSpan(a: Uint8Array, b: Uint8Array, aw: Uint32Array | null, bw: Uint32Array | null, o: number, n: number): [number, number] | null {
  let i = 0;
  let j = n - 1;
  if (aw && bw && o % 4 === 0) {
    const wo = o >> 2;
    const nw = n >> 2;
    let k = 0;
    while (k < nw && aw[wo + k] === bw[wo + k]) k++;
    if (k === nw) {
      // Whole words equal; only the tail bytes are left.
      i = nw << 2;
    } else {
      i = k << 2;
      let m = nw - 1;
      // Tail bytes after the last whole word first, then words from the end.
      j = n - 1;
      while (j >= nw << 2 && a[o + j] === b[o + j]) j--;
      if (j < nw << 2) {
        while (m > k && aw[wo + m] === bw[wo + m]) m--;
        j = (m << 2) + 3;
      }
    }
  }
  while (i < n && a[o + i] === b[o + i]) i++;
  if (i === n) return null;
  while (j > i && a[o + j] === b[o + j]) j--;
  return [i, j];
}

// The part `r` of an I420 picture (x and y even) as packed planes: Y rows of
// r.width bytes, then U and V rows of half that, rounded up.
export function cropI420(data: Uint8Array, layout: readonly Plane[], r: Box): Uint8Array {
  const cw = Math.ceil(r.width / 2);
  const ch = Math.ceil(r.height / 2);
  const out = new Uint8Array(r.width * r.height + 2 * cw * ch);
  let at = 0;
  for (let p = 0; p < 3; p++) {
    const { offset, stride } = layout[p];
    const cols = p === 0 ? r.width : cw;
    const rows = p === 0 ? r.height : ch;
    const from = offset + (p === 0 ? r.y * stride + r.x : (r.y / 2) * stride + r.x / 2);
    for (let i = 0; i < rows; i++) {
      const o = from + i * stride;
      out.set(data.subarray(o, o + cols), at);
      at += cols;
    }
  }
  return out;
}

// A picture's I420 planes as copied out of it.
export interface Planes {
  data: Uint8Array;
  layout: readonly Plane[];
}

// What the painter needs of a decoded picture (a VideoFrame).
export interface FrameLike {
  readonly format: string | null;
  readonly displayWidth: number;
  readonly displayHeight: number;
  readonly visibleRect: { x: number; y: number; width: number; height: number } | null;
  allocationSize(): number;
  copyTo(destination: Uint8Array): Promise<readonly Plane[]>;
  close(): void;
}

// Where pictures are drawn (a canvas). A failing draw is not retried.
export interface Surface<F extends FrameLike> {
  width: number;
  height: number;
  // The whole picture; `planes` is its I420 copy when there is one.
  draw(frame: F, planes: Planes | null): void;
  // Only the part `box` of `frame`, given as packed I420 planes (cropI420).
  drawPart(frame: F, box: Box, planes: Uint8Array): void;
}

// Draws decoded pictures in order, each one only where it differs from the
// one drawn before. A picture that cannot be compared (another size, a
// format other than I420, a failing copy) is drawn whole.
export class Painter<F extends FrameLike> {
  private chain: Promise<void> = Promise.resolve();
  private shown: Planes | null = null;
  private spare: Uint8Array | null = null;
  private stopped = false;

  constructor(private readonly surface: Surface<F>) {}

  // Takes ownership of the frame: it is closed once drawn or dropped.
  draw(frame: F): void {
    this.chain = this.chain.then(() => this.paint(frame));
  }

  // Drops what is waiting; later frames are closed without drawing.
  stop(): void {
    this.stopped = true;
    this.shown = null;
    this.spare = null;
  }

  // Something else drew on the surface: the next picture is drawn whole.
  forget(): void {
    this.shown = null;
  }

  // Resolves once everything handed in so far is drawn (or dropped).
  idle(): Promise<void> {
    return this.chain;
  }

  private async paint(frame: F): Promise<void> {
    try {
      if (this.stopped) return;
      const s = this.surface;
      const w = frame.displayWidth;
      const h = frame.displayHeight;
      if (s.width !== w || s.height !== h) {
        s.width = w;
        s.height = h;
        this.shown = null;
      }
      const planes = await this.copy(frame);
      if (this.stopped) return;
      const before = this.shown;
      this.shown = planes;
      if (!planes || !before || before.data.length !== planes.data.length || !sameLayout(before.layout, planes.layout)) {
        s.draw(frame, planes);
        if (before) this.spare = before.data;
        return;
      }
      this.spare = before.data;
      const box = changedBox(before.data, planes.data, planes.layout, w, h);
      if (!box) return;
      // A part needs even sizes; most of the picture goes whole anyway.
      if (box.width * box.height * 2 > w * h || box.width % 2 || box.height % 2) s.draw(frame, planes);
      else {
        try {
          s.drawPart(frame, box, cropI420(planes.data, planes.layout, box));
        } catch {
          s.draw(frame, planes);
        }
      }
    } catch {
      // What the surface holds is not known now: the next one goes whole.
      this.shown = null;
    } finally {
      frame.close();
    }
  }

  // The picture's planes, or null when it cannot be compared.
  private async copy(frame: FrameLike): Promise<Planes | null> {
    const v = frame.visibleRect;
    if (frame.format !== 'I420' || !v || v.width !== frame.displayWidth || v.height !== frame.displayHeight) return null;
    try {
      const size = frame.allocationSize();
      const data = this.spare && this.spare.length === size ? this.spare : new Uint8Array(size);
      this.spare = null;
      const layout = await frame.copyTo(data);
      if (layout.length < 3) return null;
      return { data, layout };
    } catch {
      return null;
    }
  }
}

function sameLayout(a: readonly Plane[], b: readonly Plane[]): boolean {
  return a.length === b.length && a.every((p, i) => p.offset === b[i].offset && p.stride === b[i].stride);
}
