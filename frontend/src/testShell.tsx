// A scripted window shell for tests of the page: the answers of each method,
// the calls that reached it, and helpers to act as the user.
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { expect, vi } from 'vitest';
import { App } from './App';

export type Handler = (...args: any[]) => unknown;

// Generous, because the suite may share the machine with heavy builds.
export const patience = { timeout: 20_000, interval: 10 };

export let calls: [string, unknown[]][];
export let handlers: Record<string, Handler>;
export let root: HTMLElement;

export const rights = { control: true, files: true, clipboard: true, sound: true, print: false, restart: false };
export const status = { id: '111222333', online: true, server: true, password: 'pw1234', name: 'me', unattended: false };

export function shell(extra: Record<string, Handler> = {}) {
  calls = [];
  handlers = { Status: () => status, Sessions: () => [], Version: () => '1.0.0', MediaURL: () => { throw new Error('no relay here'); }, ...extra };
  window.__tazu = { q: [], on: null };
  window.webkit = {
    messageHandlers: {
      tazu: {
        postMessage: async ({ method, args }) => {
          calls.push([method, args]);
          const h = handlers[method];
          if (!h) return null;
          return h(...args);
        },
      },
    },
  };
}

export async function start() {
  root = document.createElement('div');
  root.id = 'app';
  document.body.appendChild(root);
  await act(async () => {
    render(<App />, root);
  });
  await vi.waitFor(() => expect(window.__tazu!.on).not.toBeNull(), patience);
}

export async function emit(name: string, payload: unknown) {
  await act(async () => window.__tazu!.on!(name, payload));
}

export function $(selector: string): HTMLElement | null {
  return document.querySelector(selector);
}

export function byTestId(id: string): HTMLElement {
  const el = $(`[data-testid="${id}"]`);
  if (!el) throw new Error(`no ${id}`);
  return el;
}

export function buttonByText(text: string, within: ParentNode = document): HTMLButtonElement {
  const b = [...within.querySelectorAll('button')].find((x) => x.textContent?.trim() === text);
  if (!b) throw new Error(`no button ${text}`);
  return b;
}

export async function click(el: HTMLElement) {
  await act(async () => el.click());
}

export async function type(el: HTMLElement, value: string) {
  await act(async () => {
    (el as HTMLInputElement).value = value;
    el.dispatchEvent(new Event('input', { bubbles: true }));
  });
}

export async function key(k: string, shift = false) {
  await act(async () => {
    (document.activeElement ?? document.body).dispatchEvent(new KeyboardEvent('keydown', { key: k, shiftKey: shift, bubbles: true, cancelable: true }));
  });
}

// Text as read, without the marks that keep IDs and names in their own direction.
export function text(el: Element | null | undefined): string | null {
  return el ? (el.textContent ?? '').replace(/[\u2066-\u2069]/g, '') : null;
}

export function toasts(): string[] {
  return [...document.querySelectorAll('[data-testid="toast"]:not(.leaving) .toast-text')].map((t) => t.textContent ?? '');
}

