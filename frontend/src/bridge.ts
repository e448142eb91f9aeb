// The page's one road to the core. The window shell binds the program's
// methods as a script message handler that answers each call with its JSON
// result or rejects with the error's exact text, and delivers events through
// a small dispatcher that it defines before the page loads.

export const notReady = 'Tazu is still starting — try again in a moment.';

interface Handler {
  postMessage(message: { method: string; args: unknown[] }): Promise<unknown>;
}

export interface EventHub {
  q: [string, unknown][];
  on: ((name: string, payload: unknown) => void) | null;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, Handler | undefined> };
    __tazu?: EventHub;
  }
}

// Looks the handler up at the moment of the call, so a call made before the
// shell is ready fails cleanly instead of being lost.
export async function call<T = unknown>(method: string, ...args: unknown[]): Promise<T> {
  const handler = window.webkit?.messageHandlers?.tazu;
  if (!handler || typeof handler.postMessage !== 'function') throw new Error(notReady);
  try {
    return (await handler.postMessage({ method, args })) as T;
  } catch (e) {
    throw new Error(errorText(e));
  }
}

export function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  if (typeof e === 'string') return e;
  return String(e);
}

// Takes the events: those queued before the page was ready first, in order.
export function subscribe(handler: (name: string, payload: unknown) => void): void {
  const hub = window.__tazu ?? (window.__tazu = { q: [], on: null });
  hub.on = handler;
  const queued = hub.q.splice(0);
  for (const [name, payload] of queued) handler(name, payload);
}
