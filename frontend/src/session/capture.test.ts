// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { Capture, compact, type InputEvent, splitText, typeText, WheelTotals } from './capture';

const utf8 = (s: string) => new TextEncoder().encode(s).length;

describe('input records', () => {
  it.each([
    [{ t: 'move', x: 0, y: 0.5 }, { t: 'move', y: 0.5 }],
    [{ t: 'down', b: 0, x: 1, y: 0 }, { t: 'down', x: 1 }],
    [{ t: 'key', code: 'KeyA', down: false }, { t: 'key', code: 'KeyA' }],
    [{ t: 'key', code: 'ShiftLeft', down: true }, { t: 'key', code: 'ShiftLeft', down: true }],
    [{ t: 'wheel', dx: 0, dy: -2 }, { t: 'wheel', dy: -2 }],
    [{ t: 'sas' }, { t: 'sas' }],
  ] as [InputEvent, InputEvent][])('leaves out zero values: %j', (ev, want) => {
    expect(JSON.stringify(compact(ev))).toBe(JSON.stringify(want));
  });
});

describe('wheel totals', () => {
  it.each([
    ['two half notches in pixels make one', [[0, 50, 0], [0, 50, 0]], [null, { dx: 0, dy: 1 }]],
    ['one page is ten notches', [[0, 1, 2]], [{ dx: 0, dy: 10 }]],
    ['three lines are one notch', [[3, 0, 1], [1, 0, 1]], [{ dx: 1, dy: 0 }, null]],
    ['negative totals cut toward zero and keep the rest', [[0, -150, 0], [0, -40, 0], [0, -10, 0]], [{ dx: 0, dy: -1 }, null, { dx: 0, dy: -1 }]],
    ['tenths of lines add up exactly', [[0, 0.3, 1], [0, 0.6, 1], [0, 2.1, 1]], [null, null, { dx: 0, dy: 1 }]],
  ] as [string, [number, number, number][], ({ dx: number; dy: number } | null)[]][])('%s', (_, turns, want) => {
    const w = new WheelTotals();
    expect(turns.map(([dx, dy, mode]) => w.add(dx, dy, mode))).toEqual(want);
  });
});

describe('text pieces', () => {
  it.each([
    ['plain', 'a'.repeat(600), [256, 256, 88]],
    ['two-byte letters', 'é'.repeat(200), [256, 144]],
    ['four-byte characters stay whole', '😀'.repeat(70), [256, 24]],
    ['a character that would straddle the limit moves on', 'a' + 'é'.repeat(128), [255, 2]],
    ['three-byte script', 'ن'.repeat(10) + '東'.repeat(100), [254, 66]],
    ['empty', '', []],
  ])('%s', (_, text, sizes) => {
    const pieces = splitText(text);
    expect(pieces.map(utf8)).toEqual(sizes);
    expect(pieces.join('')).toBe(text);
  });

  it('sends each line break once and the pieces in order, stopping at a failure', async () => {
    expect(splitText('a\r\nb\rc\n')).toEqual(['a\nb\nc\n']);
    const sent: InputEvent[] = [];
    await typeText('x'.repeat(300), async (ev) => void sent.push(ev));
    expect(sent).toEqual([{ t: 'text', text: 'x'.repeat(256) }, { t: 'text', text: 'x'.repeat(44) }]);
    let n = 0;
    await expect(typeText('y'.repeat(600), async () => {
      if (++n === 2) throw new Error('This session has ended.');
    })).rejects.toThrow('This session has ended.');
    expect(n).toBe(2);
  });
});

describe('capture on the canvas', () => {
  // A 200 × 100 picture in a 400 × 100 box at (10, 20): shown 200 wide with
  // bars of 100 on either side.
  let canvas: HTMLCanvasElement;
  let other: HTMLButtonElement;
  let sent: InputEvent[];
  let frames: (() => void)[];
  let capture: Capture;

  const flush = () => frames.splice(0).forEach((f) => f());
  const mouse = (type: string, x: number, y: number, button = 0, target: EventTarget = canvas) => {
    const e = new MouseEvent(type, { clientX: x, clientY: y, button, bubbles: true, cancelable: true });
    target.dispatchEvent(e);
    return e;
  };
  const key = (type: string, code: string, repeat = false, held: KeyboardEventInit = {}) => {
    const e = new KeyboardEvent(type, { code, key: 'x', repeat, bubbles: true, cancelable: true, ...held });
    canvas.dispatchEvent(e);
    return e;
  };

  beforeEach(() => {
    canvas = document.createElement('canvas');
    canvas.width = 200;
    canvas.height = 100;
    canvas.tabIndex = 0;
    canvas.getBoundingClientRect = () => ({ left: 10, top: 20, width: 400, height: 100, right: 410, bottom: 120, x: 10, y: 20, toJSON: () => ({}) });
    other = document.createElement('button');
    document.body.append(canvas, other);
    sent = [];
    frames = [];
    capture = new Capture(canvas, (ev) => sent.push(ev), { request: (cb) => frames.push(cb), cancel: () => {} });
    capture.start();
  });
  afterEach(() => {
    capture.stop();
    canvas.remove();
    other.remove();
  });

  it('takes the focus and sends at most one move per frame, with the latest position', () => {
    expect(document.activeElement).toBe(canvas);
    mouse('mousemove', 110, 20);
    mouse('mousemove', 160, 70);
    mouse('mousemove', 210, 120);
    expect(sent).toEqual([]);
    flush();
    expect(sent).toEqual([{ t: 'move', x: 0.5, y: 1 }]);
    flush();
    expect(sent).toHaveLength(1);
  });

  it('sends clicks on the picture only, at the edges as 0 and 1', () => {
    const inBar = mouse('mousedown', 60, 50);
    mouse('mouseup', 60, 50);
    expect(sent).toEqual([]);
    expect(inBar.defaultPrevented).toBe(false);
    const atEdge = mouse('mousedown', 310, 20, 2);
    expect(atEdge.defaultPrevented).toBe(true);
    mouse('mouseup', 310, 20, 2);
    mouse('mousedown', 110, 120, 1);
    // let go far outside the picture: released at the nearest edge
    mouse('mouseup', 900, 500, 1, document.body);
    expect(sent).toEqual([
      { t: 'down', b: 2, x: 1 },
      { t: 'up', b: 2, x: 1 },
      { t: 'down', b: 1, y: 1 },
      { t: 'up', b: 1, x: 1, y: 1 },
    ]);
  });

  it('sends keys by their physical code, repeats as presses, and ignores keys without one', () => {
    const press = key('keydown', 'KeyA');
    key('keydown', 'KeyA', true);
    key('keyup', 'KeyA');
    const unnamed = key('keydown', '');
    expect(press.defaultPrevented).toBe(true);
    expect(unnamed.defaultPrevented).toBe(false);
    expect(sent).toEqual([
      { t: 'key', code: 'KeyA', down: true },
      { t: 'key', code: 'KeyA', down: true },
      { t: 'key', code: 'KeyA' },
    ]);
  });

  it('presses a modifier that a key reports held but whose own press never came, and lets it go after', () => {
    const shift = { shiftKey: true };
    // "Hi!" as a program types it: the capitals and "!" only say Shift is held.
    key('keydown', 'KeyH', false, shift);
    key('keyup', 'KeyH', false, shift);
    key('keydown', 'KeyI');
    key('keyup', 'KeyI');
    key('keydown', 'Digit1', false, { shiftKey: true, ctrlKey: true });
    key('keyup', 'Digit1', false, shift);
    expect(sent).toEqual([
      { t: 'key', code: 'ShiftLeft', down: true },
      { t: 'key', code: 'KeyH', down: true },
      { t: 'key', code: 'KeyH' },
      { t: 'key', code: 'ShiftLeft' },
      { t: 'key', code: 'KeyI', down: true },
      { t: 'key', code: 'KeyI' },
      { t: 'key', code: 'ShiftLeft', down: true },
      { t: 'key', code: 'ControlLeft', down: true },
      { t: 'key', code: 'Digit1', down: true },
      { t: 'key', code: 'ControlLeft' },
      { t: 'key', code: 'Digit1' },
    ]);
    // Shift, still implied, goes with the focus.
    sent = [];
    other.focus();
    expect(sent).toEqual([{ t: 'key', code: 'ShiftLeft' }]);
  });

  it('leaves modifiers pressed on the canvas alone, whatever later keys report', () => {
    key('keydown', 'ShiftRight', false, { shiftKey: true });
    key('keydown', 'KeyA', false, { shiftKey: true });
    key('keyup', 'KeyA');
    // AltGr is the right Alt key, yet the characters it makes may not report Alt.
    key('keydown', 'AltRight');
    key('keydown', 'KeyQ');
    key('keyup', 'AltRight');
    key('keyup', 'ShiftRight');
    expect(sent.map((e) => e.code)).toEqual(['ShiftRight', 'KeyA', 'KeyA', 'AltRight', 'KeyQ', 'AltRight', 'ShiftRight']);
  });

  it('turns the wheel in whole notches and keeps the page from scrolling', () => {
    const w = (dy: number, mode: number) => {
      const e = new WheelEvent('wheel', { deltaY: dy, deltaMode: mode, bubbles: true, cancelable: true });
      canvas.dispatchEvent(e);
      return e;
    };
    expect(w(50, 0).defaultPrevented).toBe(true);
    w(50, 0);
    w(1, 2);
    expect(sent).toEqual([{ t: 'wheel', dy: 1 }, { t: 'wheel', dy: 10 }]);
  });

  it('suppresses the context menu', () => {
    const e = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
    canvas.dispatchEvent(e);
    expect(e.defaultPrevented).toBe(true);
  });

  it('releases held keys and buttons when the focus leaves, and nothing twice', () => {
    key('keydown', 'ControlLeft');
    key('keydown', 'AltLeft');
    mouse('mousedown', 210, 70);
    sent = [];
    other.focus();
    expect(sent).toEqual([
      { t: 'key', code: 'ControlLeft' },
      { t: 'key', code: 'AltLeft' },
      { t: 'up', x: 0.5, y: 0.5 },
    ]);
    mouse('mouseup', 210, 70);
    canvas.focus();
    other.focus();
    expect(sent).toHaveLength(3);
  });

  it('stops listening when stopped, releasing what is held', () => {
    key('keydown', 'ShiftLeft');
    mouse('mousemove', 160, 70);
    capture.stop();
    flush();
    key('keydown', 'KeyB');
    mouse('mousedown', 160, 70);
    expect(sent).toEqual([{ t: 'key', code: 'ShiftLeft', down: true }, { t: 'key', code: 'ShiftLeft' }]);
  });
});
