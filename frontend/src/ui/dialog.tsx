// Modal dialogs. Several can be open; only the topmost takes the keyboard:
// Escape closes it, Tab and Shift+Tab cycle through its controls without
// leaving it. While any is open the rest of the page is inert.
import type { ComponentChildren, JSX } from 'preact';
import { createPortal } from 'preact/compat';
import { useEffect, useId, useRef, useState } from 'preact/hooks';
import { t } from '../i18n';
import { Icon, type IconName } from './icons';

interface Entry {
  element: HTMLElement;
  close: () => void;
}

const open: Entry[] = [];

export function anyDialogOpen(): boolean {
  return open.length > 0;
}

function dialogLayer(): HTMLElement {
  let layer = document.getElementById('dialogs');
  if (!layer) {
    layer = document.createElement('div');
    layer.id = 'dialogs';
    document.body.appendChild(layer);
  }
  return layer;
}

function setPageInert(): void {
  const app = document.getElementById('app');
  if (app) app.inert = open.length > 0;
}

const focusable = 'a[href], button:not([disabled]), input:not([disabled]):not([type="hidden"]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

function focusables(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(focusable)].filter((el) => !el.closest('[hidden]'));
}

document.addEventListener(
  'keydown',
  (e) => {
    const top = open[open.length - 1];
    if (!top) return;
    const inToast = (document.activeElement as HTMLElement | null)?.closest?.('.toast-host');
    if (inToast) return;
    if (e.key === 'Escape' && !e.defaultPrevented) {
      e.preventDefault();
      top.close();
    } else if (e.key === 'Tab') {
      const list = focusables(top.element);
      e.preventDefault();
      if (list.length === 0) {
        top.element.focus();
        return;
      }
      const at = list.indexOf(document.activeElement as HTMLElement);
      const next = e.shiftKey ? (at <= 0 ? list.length - 1 : at - 1) : at < 0 || at === list.length - 1 ? 0 : at + 1;
      list[next].focus();
    }
  },
  true,
);

export interface DialogProps {
  title: string;
  help?: ComponentChildren;
  icon?: IconName;
  danger?: boolean; // red, for a warning about the connection itself
  destructive?: boolean; // red accents, for a confirmation that removes or ends something
  onClose: () => void;
  onSubmit?: () => void;
  footer: ComponentChildren;
  children?: ComponentChildren;
  testid?: string;
  wide?: boolean;
}

// Controls marked data-autofocus get the focus when the dialog opens; else
// the first control does.
export function Dialog(props: DialogProps) {
  const ref = useRef<HTMLDivElement>(null);
  const closeRef = useRef(props.onClose);
  closeRef.current = props.onClose;
  const titleId = useId();
  const helpId = useId();

  useEffect(() => {
    const element = ref.current!;
    const before = document.activeElement as HTMLElement | null;
    const entry: Entry = { element, close: () => closeRef.current() };
    open.push(entry);
    setPageInert();
    const first = element.querySelector<HTMLElement>('[data-autofocus]') ?? focusables(element.querySelector('.dialog-body') ?? element)[0] ?? focusables(element)[0];
    (first ?? element).focus();
    return () => {
      open.splice(open.indexOf(entry), 1);
      setPageInert();
      const next = open[open.length - 1];
      if (next && !next.element.contains(document.activeElement)) next.element.focus();
      else if (!next && before?.isConnected) before.focus();
    };
  }, []);

  const body = (
    <>
      <div class="dialog-body">{props.children}</div>
      <div class="dialog-footer">{props.footer}</div>
    </>
  );
  const submit = (e: JSX.TargetedEvent<HTMLFormElement>) => {
    e.preventDefault();
    props.onSubmit?.();
  };

  return createPortal(
    <div class="overlay">
      <div
        ref={ref}
        class={`dialog${props.danger ? ' danger' : ''}${props.destructive ? ' destructive' : ''}${props.wide ? ' wide' : ''}`}
        role={props.danger ? 'alertdialog' : 'dialog'}
        aria-modal="true"
        aria-labelledby={titleId}
        aria-describedby={props.help ? helpId : undefined}
        tabIndex={-1}
        data-testid={props.testid}
      >
        <div class="dialog-head">
          {props.icon && (
            <span class="dialog-icon" aria-hidden="true">
              <Icon name={props.icon} size={20} />
            </span>
          )}
          <div class="dialog-titles">
            <h2 id={titleId}>{props.title}</h2>
            {props.help && <p id={helpId} class="dialog-help">{props.help}</p>}
          </div>
          <button type="button" class="icon-button" aria-label={t('Close')} title={t('Close')} onClick={() => props.onClose()}>
            <Icon name="close" />
          </button>
        </div>
        {props.onSubmit ? <form onSubmit={submit}>{body}</form> : body}
      </div>
    </div>,
    dialogLayer(),
  );
}

// ---- Confirmation ----

interface Question {
  title: string;
  text?: string;
  label: string;
  destructive: boolean;
  answer: (yes: boolean) => void;
}

let askHost: ((q: Question) => void) | null = null;

// Asks yes or no. The confirm button is red for a destructive action (the
// default). Without the dialog host on the page, the web view's own box asks.
export function confirm(opts: { title: string; text?: string; label: string; destructive?: boolean }): Promise<boolean> {
  const destructive = opts.destructive ?? true;
  if (!askHost) return Promise.resolve(window.confirm(opts.text ? `${opts.title}\n\n${opts.text}` : opts.title));
  const show = askHost;
  return new Promise((resolve) => show({ ...opts, destructive, answer: resolve }));
}

export function ConfirmHost() {
  const [questions, setQuestions] = useState<Question[]>([]);
  useEffect(() => {
    askHost = (q) => setQuestions((list) => [...list, q]);
    return () => {
      askHost = null;
    };
  }, []);
  const q = questions[0];
  if (!q) return null;
  const done = (yes: boolean) => {
    setQuestions((list) => list.slice(1));
    q.answer(yes);
  };
  return (
    <Dialog
      key={questions.length}
      title={q.title}
      icon={q.destructive ? 'bin' : 'pencil'}
      destructive={q.destructive}
      onClose={() => done(false)}
      footer={
        <>
          <button type="button" class="button" data-autofocus={q.destructive ? true : undefined} onClick={() => done(false)}>
            {t('Cancel')}
          </button>
          <button
            type="button"
            class={`button ${q.destructive ? 'danger' : 'primary'}`}
            data-autofocus={q.destructive ? undefined : true}
            onClick={() => done(true)}
          >
            {q.label}
          </button>
        </>
      }
    >
      {q.text && <p>{q.text}</p>}
    </Dialog>
  );
}
