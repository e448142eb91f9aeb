// Mouse, wheel and keyboard over the remote picture, turned into the input
// events that the core sends to the host. Positions are fractions of the
// picture (see pointer.ts); moves are sent at most once per screen refresh;
// whatever was pressed through the picture is released when the view loses
// the focus or capture stops, so nothing stays held on the other computer.
import { type Box, pointerPosition } from './pointer';

export interface InputEvent {
  t: 'move' | 'down' | 'up' | 'wheel' | 'key' | 'text' | 'sas';
  x?: number;
  y?: number;
  b?: number;
  dx?: number;
  dy?: number;
  code?: string;
  down?: boolean;
  text?: string;
}

// The record as it travels: every key but "t" left out at its zero value.
export function compact(ev: InputEvent): InputEvent {
  const out: Record<string, unknown> = { t: ev.t };
  for (const [k, v] of Object.entries(ev)) {
    if (k === 't' || v === undefined || v === 0 || v === false || v === '') continue;
    out[k] = v;
  }
  return out as unknown as InputEvent;
}

// Wheel amounts as whole notches. Pixel amounts count 100 to a notch, line
// amounts 3 and page amounts 0.1; what is left over waits for the next turn.
const perNotch = [100, 3, 0.1];

export class WheelTotals {
  private x = 0;
  private y = 0;

  add(dx: number, dy: number, mode: number): { dx: number; dy: number } | null {
    const div = perNotch[mode] ?? perNotch[0];
    this.x += dx / div;
    this.y += dy / div;
    // Rounding keeps sums such as 0.1 + 0.2 from falling just short of a notch.
    const wx = Math.trunc(Math.round(this.x * 1e9) / 1e9);
    const wy = Math.trunc(Math.round(this.y * 1e9) / 1e9);
    if (wx === 0 && wy === 0) return null;
    this.x -= wx;
    this.y -= wy;
    return { dx: wx, dy: wy };
  }
}

// Text in pieces of at most `limit` bytes of UTF-8, never splitting a
// character. Line breaks are sent as a single line feed each.
export function splitText(text: string, limit = 256): string[] {
  const pieces: string[] = [];
  let piece = '';
  let bytes = 0;
  for (const ch of text.replace(/\r\n?/g, '\n')) {
    const cp = ch.codePointAt(0)!;
    const size = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    if (bytes + size > limit) {
      pieces.push(piece);
      piece = '';
      bytes = 0;
    }
    piece += ch;
    bytes += size;
  }
  if (piece !== '') pieces.push(piece);
  return pieces;
}

export interface Frames {
  request(cb: () => void): number;
  cancel(handle: number): void;
}

const screenFrames: Frames = {
  request: (cb) => requestAnimationFrame(cb),
  cancel: (h) => cancelAnimationFrame(h),
};

// The modifiers a key event reports as held, each with its two keys; the
// left one stands in when the event's own press never came.
const modifiers = [
  ['shiftKey', 'ShiftLeft', 'ShiftRight'],
  ['ctrlKey', 'ControlLeft', 'ControlRight'],
  ['altKey', 'AltLeft', 'AltRight'],
  ['metaKey', 'MetaLeft', 'MetaRight'],
] as const;
const modifierKeys = new Set<string>(modifiers.flatMap(([, left, right]) => [left, right]));

// Listens on the canvas while it lives; stop() removes every listener and
// releases what is held.
export class Capture {
  private wheel = new WheelTotals();
  private pending: { x: number; y: number } | null = null;
  private last: { x: number; y: number } | null = null;
  private frame: number | null = null;
  private keys = new Set<string>();
  // Modifiers pressed on the host because key events said they were held.
  private implied = new Set<string>();
  private buttons = new Set<number>();
  private readonly undo: (() => void)[] = [];

  constructor(
    private readonly canvas: HTMLCanvasElement,
    private readonly send: (ev: InputEvent) => void,
    private readonly frames: Frames = screenFrames,
  ) {}

  start(): void {
    const c = this.canvas;
    this.on(c, 'mousemove', (e) => this.moved(e as MouseEvent));
    this.on(c, 'mousedown', (e) => this.button(e as MouseEvent, true));
    // A button let go outside the picture still counts as released.
    this.on(window, 'mouseup', (e) => this.button(e as MouseEvent, false));
    this.on(c, 'wheel', (e) => this.turned(e as WheelEvent), { passive: false });
    this.on(c, 'keydown', (e) => this.key(e as KeyboardEvent, true));
    this.on(c, 'keyup', (e) => this.key(e as KeyboardEvent, false));
    this.on(c, 'contextmenu', (e) => e.preventDefault());
    this.on(c, 'blur', () => this.releaseAll());
    this.on(window, 'blur', () => this.releaseAll());
    c.focus();
  }

  stop(): void {
    this.releaseAll();
    for (const off of this.undo.splice(0)) off();
    if (this.frame !== null) this.frames.cancel(this.frame);
    this.frame = null;
    this.pending = null;
  }

  private on(target: EventTarget, name: string, fn: (e: Event) => void, opts?: AddEventListenerOptions): void {
    target.addEventListener(name, fn, opts);
    this.undo.push(() => target.removeEventListener(name, fn, opts));
  }

  private position(e: MouseEvent): { x: number; y: number } | null {
    const r = this.canvas.getBoundingClientRect();
    const box: Box = { left: r.left, top: r.top, width: r.width, height: r.height };
    return pointerPosition(box, { width: this.canvas.width, height: this.canvas.height }, e.clientX, e.clientY);
  }

  private moved(e: MouseEvent): void {
    const at = this.position(e);
    if (!at) return;
    this.pending = at;
    if (this.frame !== null) return;
    this.frame = this.frames.request(() => {
      this.frame = null;
      const p = this.pending;
      this.pending = null;
      if (p) {
        this.last = p;
        this.send(compact({ t: 'move', ...p }));
      }
    });
  }

  private button(e: MouseEvent, down: boolean): void {
    if (down) {
      const at = this.position(e);
      if (!at) return;
      e.preventDefault();
      this.canvas.focus();
      this.buttons.add(e.button);
      this.last = at;
      this.send(compact({ t: 'down', b: e.button, ...at }));
      return;
    }
    if (!this.buttons.has(e.button)) return;
    this.buttons.delete(e.button);
    if (e.target === this.canvas) e.preventDefault();
    const at = this.position(e) ?? this.clamped(e);
    this.last = at;
    this.send(compact({ t: 'up', b: e.button, ...at }));
  }

  // Where a pointer outside the picture meets its nearest edge.
  private clamped(e: MouseEvent): { x: number; y: number } {
    const r = this.canvas.getBoundingClientRect();
    const w = this.canvas.width;
    const h = this.canvas.height;
    const scale = Math.min(r.width / w, r.height / h);
    if (!(scale > 0)) return this.last ?? { x: 0, y: 0 };
    const x = (e.clientX - r.left - (r.width - w * scale) / 2) / (w * scale);
    const y = (e.clientY - r.top - (r.height - h * scale) / 2) / (h * scale);
    return { x: Math.min(1, Math.max(0, x)), y: Math.min(1, Math.max(0, y)) };
  }

  private turned(e: WheelEvent): void {
    e.preventDefault();
    const steps = this.wheel.add(e.deltaX, e.deltaY, e.deltaMode);
    if (steps) this.send(compact({ t: 'wheel', ...steps }));
  }

  private key(e: KeyboardEvent, down: boolean): void {
    if (!e.code) return;
    e.preventDefault();
    if (modifierKeys.has(e.code)) this.implied.delete(e.code);
    else this.imply(e);
    if (down) this.keys.add(e.code);
    else this.keys.delete(e.code);
    this.send(compact({ t: 'key', code: e.code, down }));
  }

  // A key can come with a modifier held whose own press never reached the
  // canvas: held down before the canvas had the focus, or typed by a
  // program. The host gets that press first, and its release once the key
  // events stop reporting it. Modifiers pressed here are never touched.
  private imply(e: KeyboardEvent): void {
    for (const [flag, left, right] of modifiers) {
      const held = this.keys.has(left) || this.keys.has(right);
      if (e[flag] && !held) {
        this.keys.add(left);
        this.implied.add(left);
        this.send(compact({ t: 'key', code: left, down: true }));
      } else if (!e[flag] && this.implied.has(left)) {
        this.implied.delete(left);
        this.keys.delete(left);
        this.send(compact({ t: 'key', code: left, down: false }));
      }
    }
  }

  private releaseAll(): void {
    for (const code of this.keys) this.send(compact({ t: 'key', code, down: false }));
    this.keys.clear();
    this.implied.clear();
    const at = this.last ?? { x: 0, y: 0 };
    for (const b of this.buttons) this.send(compact({ t: 'up', b, ...at }));
    this.buttons.clear();
  }
}

// Types the text on the other computer, piece by piece, in order. Stops at
// the first piece that fails and passes its error on.
export async function typeText(text: string, send: (ev: InputEvent) => Promise<unknown>): Promise<void> {
  for (const piece of splitText(text)) await send({ t: 'text', text: piece });
}
