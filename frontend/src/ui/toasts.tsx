// The toast stack on the page: one polite live region at the bottom of the
// window, made the first time a toast shows, above every dialog.
import { render } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { t } from '../i18n';
import { anyDialogOpen } from './dialog';
import { Icon } from './icons';
import { ToastStack } from './toastStack';

const stack = new ToastStack(() => window.matchMedia?.('(prefers-reduced-motion: reduce)').matches ?? false);
let host: HTMLElement | null = null;

function ensureHost(): void {
  if (host) return;
  host = document.createElement('div');
  host.className = 'toast-host';
  document.body.appendChild(host);
  render(<Toasts />, host);
  document.addEventListener('keydown', (e) => {
    if (e.key !== 'Escape' || e.defaultPrevented) return;
    if (anyDialogOpen() && !host!.contains(document.activeElement)) return;
    if (stack.closeNewest()) e.preventDefault();
  });
  stack.onRaise = () => {
    if (host && host !== document.body.lastElementChild) document.body.appendChild(host);
  };
}

// Shows an already translated message.
export function showToast(text: string, ok: boolean): void {
  if (text === '') return;
  stack.show(text, ok);
  ensureHost();
}

export function toastOk(english: string): void {
  showToast(t(english), true);
}

export function toastError(english: string): void {
  showToast(t(english), false);
}

function Toasts() {
  const [, redraw] = useState(0);
  useEffect(() => {
    const stop = stack.subscribe(() => redraw((n) => n + 1));
    redraw((n) => n + 1); // changes made before this subscription
    return stop;
  }, []);
  return (
    <div class="toasts" aria-live="polite">
      {stack.items.map((item) => (
        <div
          key={item.id}
          class={`toast ${item.ok ? 'ok' : 'error'}${item.leaving ? ' leaving' : ''}`}
          role={item.ok ? 'status' : 'alert'}
          data-testid="toast"
          onMouseEnter={() => stack.hold(item.id)}
          onMouseLeave={() => stack.release(item.id)}
          onFocusIn={() => stack.hold(item.id)}
          onFocusOut={(e) => {
            if (!(e.currentTarget as HTMLElement).contains(e.relatedTarget as Node | null)) stack.release(item.id);
          }}
          onAnimationEnd={() => stack.left(item.id)}
        >
          <span class="toast-icon" aria-hidden="true"><Icon name={item.ok ? 'check' : 'alert'} size={16} /></span>
          <span class="toast-text">{item.text}</span>
          <button type="button" class="icon-button" aria-label={t('Close')} title={t('Close')} onClick={() => stack.close(item.id)}>
            <Icon name="close" size={16} />
          </button>
        </div>
      ))}
    </div>
  );
}
