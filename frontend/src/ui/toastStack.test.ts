import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ToastStack } from './toastStack';

describe('ToastStack', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  const texts = (s: ToastStack) => s.items.filter((t) => !t.leaving).map((t) => t.text);

  it('shows one toast for the same message twice and none for an empty one', () => {
    const s = new ToastStack();
    let raised = 0;
    s.onRaise = () => raised++;
    s.show('Wrong password', false);
    s.show('Wrong password', false);
    s.show('', true);
    expect(texts(s)).toEqual(['Wrong password']);
    expect(raised).toBe(1);
  });

  it('removes the oldest at once when a fourth comes', () => {
    const s = new ToastStack();
    ['a', 'b', 'c', 'd'].forEach((m) => s.show(m, false));
    expect(s.items.map((t) => t.text)).toEqual(['b', 'c', 'd']);
  });

  it('lets an ok toast go after 6 s and keeps an error toast', () => {
    const s = new ToastStack(() => true);
    s.show('Saved.', true);
    s.show('Offline', false);
    vi.advanceTimersByTime(5999);
    expect(texts(s)).toEqual(['Saved.', 'Offline']);
    vi.advanceTimersByTime(1);
    expect(texts(s)).toEqual(['Offline']);
    vi.advanceTimersByTime(60_000);
    expect(texts(s)).toEqual(['Offline']);
  });

  it('holds an ok toast under the pointer until 6 s after it leaves', () => {
    const s = new ToastStack(() => true);
    s.show('Copied to the clipboard', true);
    const id = s.items[0].id;
    vi.advanceTimersByTime(5000);
    s.hold(id);
    vi.advanceTimersByTime(20_000);
    expect(texts(s)).toHaveLength(1);
    s.release(id);
    vi.advanceTimersByTime(5999);
    expect(texts(s)).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(texts(s)).toHaveLength(0);
  });

  it('restarts the timer of an ok toast shown again', () => {
    const s = new ToastStack(() => true);
    s.show('Saved.', true);
    vi.advanceTimersByTime(5000);
    s.show('Saved.', true);
    vi.advanceTimersByTime(5000);
    expect(texts(s)).toEqual(['Saved.']);
    vi.advanceTimersByTime(1000);
    expect(texts(s)).toEqual([]);
  });

  it('plays the leave for at most 300 ms, or not at all with reduced motion', () => {
    const s = new ToastStack(() => false);
    s.show('a', false);
    s.show('b', false);
    s.close(s.items[0].id);
    expect(s.items.map((t) => [t.text, t.leaving])).toEqual([['a', true], ['b', false]]);
    vi.advanceTimersByTime(300);
    expect(s.items.map((t) => t.text)).toEqual(['b']);
    s.left(s.items[0].id); // not leaving: nothing happens
    expect(s.items).toHaveLength(1);

    const still = new ToastStack(() => true);
    still.show('a', false);
    still.close(still.items[0].id);
    expect(still.items).toEqual([]);
  });

  it('closes the newest toast first', () => {
    const s = new ToastStack(() => true);
    s.show('a', false);
    s.show('b', false);
    expect(s.closeNewest()).toBe(true);
    expect(texts(s)).toEqual(['a']);
    s.closeNewest();
    expect(s.closeNewest()).toBe(false);
  });
});
