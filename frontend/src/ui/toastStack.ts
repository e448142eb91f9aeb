// The rules of the toast stack, apart from how it is drawn: at most three,
// no duplicates, ok toasts leave by themselves after 6 s unless the pointer
// or the focus rests on them, error toasts stay until closed.

export interface ToastItem {
  id: number;
  text: string;
  ok: boolean;
  leaving: boolean;
}

export const okLifetime = 6000;
export const leaveLimit = 300;

export class ToastStack {
  items: ToastItem[] = [];
  private nextId = 1;
  private timers = new Map<number, ReturnType<typeof setTimeout>>();
  private held = new Set<number>();
  private listeners = new Set<() => void>();

  constructor(private readonly reducedMotion: () => boolean = () => false) {}

  subscribe(f: () => void): () => void {
    this.listeners.add(f);
    return () => this.listeners.delete(f);
  }

  // Called with `raise` true when an existing toast is shown again, so that
  // the view can bring the stack back to the top.
  onRaise: () => void = () => {};

  show(text: string, ok: boolean): void {
    if (text === '') return;
    const same = this.items.find((t) => t.text === text && !t.leaving);
    if (same) {
      if (same.ok && !this.held.has(same.id)) this.startTimer(same.id);
      this.onRaise();
      return;
    }
    const item: ToastItem = { id: this.nextId++, text, ok, leaving: false };
    this.items = [...this.items, item];
    const showing = this.items.filter((t) => !t.leaving);
    if (showing.length > 3) this.remove(showing[0].id);
    if (ok) this.startTimer(item.id);
    this.changed();
  }

  // The pointer or the focus came onto a toast: its countdown stops.
  hold(id: number): void {
    this.held.add(id);
    this.clearTimer(id);
  }

  // ... and left it: the countdown starts again from the beginning.
  release(id: number): void {
    this.held.delete(id);
    const item = this.items.find((t) => t.id === id);
    if (item?.ok && !item.leaving) this.startTimer(id);
  }

  close(id: number): void {
    const item = this.items.find((t) => t.id === id);
    if (!item || item.leaving) return;
    this.clearTimer(id);
    if (this.reducedMotion()) {
      this.remove(id);
      return;
    }
    this.items = this.items.map((t) => (t.id === id ? { ...t, leaving: true } : t));
    this.timers.set(id, setTimeout(() => this.remove(id), leaveLimit));
    this.changed();
  }

  // The leave animation ended.
  left(id: number): void {
    if (this.items.some((t) => t.id === id && t.leaving)) this.remove(id);
  }

  // Closes the newest toast still showing; false when there is none.
  closeNewest(): boolean {
    const showing = this.items.filter((t) => !t.leaving);
    if (showing.length === 0) return false;
    this.close(showing[showing.length - 1].id);
    return true;
  }

  private remove(id: number): void {
    this.clearTimer(id);
    this.held.delete(id);
    this.items = this.items.filter((t) => t.id !== id);
    this.changed();
  }

  private startTimer(id: number): void {
    this.clearTimer(id);
    this.timers.set(id, setTimeout(() => this.close(id), okLifetime));
  }

  private clearTimer(id: number): void {
    const timer = this.timers.get(id);
    if (timer !== undefined) clearTimeout(timer);
    this.timers.delete(id);
  }

  private changed(): void {
    for (const f of this.listeners) f();
  }
}
