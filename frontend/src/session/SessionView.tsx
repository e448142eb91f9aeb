// The full-screen view of a session in which this computer is the viewer:
// a tool bar over the remote screen. The player runs while the session is
// connected; everything else follows the session's last "session" event.
// Mouse, wheel and keyboard are captured on the canvas while the session is
// connected with the control right (capture.ts).
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { AddDialog } from '../book/AddDialog';
import { call, errorText } from '../bridge';
import { peerLabel, useApp } from '../ctx';
import { t, tt } from '../i18n';
import type { Info } from '../types';
import { confirm } from '../ui/dialog';
import { Icon } from '../ui/icons';
import { toastError } from '../ui/toasts';
import { Capture, type InputEvent, typeText } from './capture';
import { ChatPanel } from './Chat';
import { Player } from './player';
import { pendingTexts } from '../pendingTexts';

// The viewer's clipboard text: through the web view's clipboard, else by
// pasting into a hidden field; null when neither is allowed.
async function readClipboard(): Promise<string | null> {
  try {
    if (navigator.clipboard?.readText) return await navigator.clipboard.readText();
  } catch {
    // fall through to the paste command
  }
  const field = document.createElement('textarea');
  field.setAttribute('aria-hidden', 'true');
  field.style.position = 'fixed';
  field.style.opacity = '0';
  document.body.appendChild(field);
  field.focus();
  try {
    return document.execCommand('paste') ? field.value : null;
  } catch {
    return null;
  } finally {
    field.remove();
  }
}

function attempt(method: string, ...args: unknown[]): void {
  call(method, ...args).catch((e) => toastError(errorText(e)));
}

type Drawer = 'monitors' | 'chat' | null;

// A button of the tool bar. In a narrow window the bar drops the labels and
// shows them as tool tips; screen readers still read them.
function Tool(props: {
  icon: Parameters<typeof Icon>[0]['name'];
  label: string;
  compact: boolean;
  pressed?: boolean;
  end?: boolean;
  testid?: string;
  onClick: () => void;
}) {
  return (
    <button
      type="button"
      class={props.end ? 'tool end' : 'tool'}
      aria-pressed={props.pressed}
      title={props.compact ? props.label : undefined}
      data-testid={props.testid}
      onClick={props.onClick}
    >
      <Icon name={props.icon} /> <span class="tool-label">{props.label}</span>
    </button>
  );
}

// Whether the tool bar's buttons need more room than the bar has: measured
// with the labels shown, kept while they are hidden.
function useCompact(bar: { current: HTMLElement | null }): boolean {
  const [compact, setCompact] = useState(false);
  const needed = useRef(0);
  useLayoutEffect(() => {
    const el = bar.current;
    if (!el) return;
    const check = () => {
      if (!el.classList.contains('compact')) needed.current = el.scrollWidth;
      setCompact(el.clientWidth < needed.current);
    };
    check();
    if (typeof ResizeObserver === 'undefined') return;
    const watch = new ResizeObserver(check);
    watch.observe(el);
    return () => watch.disconnect();
  });
  return compact;
}

export function SessionView({ info }: { info: Info }) {
  const { state, update } = useApp();
  const canvasRef = useRef<HTMLCanvasElement>(null);
  const [drawer, setDrawer] = useState<Drawer>(null);
  const [adding, setAdding] = useState(false);
  const barRef = useRef<HTMLElement>(null);
  const compact = useCompact(barRef);
  const connected = info.state === 'connected';
  const peer = peerLabel(info.peerName, info.peerId);
  const displays = info.displays ?? [];
  const rights = info.rights;

  useEffect(() => {
    if (!connected || !canvasRef.current) return;
    const player = new Player(info.sid, canvasRef.current);
    void player.start();
    return () => player.stop();
  }, [info.sid, connected]);

  const control = connected && rights.control;
  useEffect(() => {
    if (!control || !canvasRef.current) return;
    // Failures of captured input are not shown: the next event tries again.
    const capture = new Capture(canvasRef.current, (ev: InputEvent) => void call('Input', info.sid, ev).catch(() => {}));
    capture.start();
    return () => capture.stop();
  }, [info.sid, control]);

  useEffect(() => {
    if (!connected) setDrawer(null);
  }, [connected]);

  const typeClipboard = async () => {
    const text = await readClipboard();
    if (text === null) return toastError(pendingTexts.clipboardUnreadable);
    if (text === '') return toastError(pendingTexts.clipboardEmpty);
    try {
      await typeText(text, (ev) => call('Input', info.sid, ev));
    } catch (e) {
      toastError(errorText(e));
    }
    canvasRef.current?.focus();
  };
  const openFiles = () => update((s) => ({ ...s, openSession: null, page: 'files', filesSession: info.sid }));

  const toggle = (d: Exclude<Drawer, null>) => setDrawer(drawer === d ? null : d);
  const leave = () => update((s) => ({ ...s, openSession: null }));
  const restart = async () => {
    const yes = await confirm({
      title: tt('Restart {1}?', peer),
      text: t('The session ends. Connect again once the computer is back.'),
      label: t('Restart'),
    });
    if (yes) attempt('Restart', info.sid);
  };

  let stateLine: string;
  if (connected) stateLine = tt('{1} · {2} ms · encrypted', info.relayed ? 'Relay' : 'Direct', String(info.rtt));
  else if (info.state === 'ringing') stateLine = t('Calling…');
  else stateLine = t('Waiting for the other computer to allow…');

  return (
    <div class="session" data-testid="session-view">
      <header class={compact ? 'toolbar compact' : 'toolbar'} ref={barRef}>
        <span class="toolbar-mark" aria-hidden="true"><Icon name="mark" size={20} /></span>
        <span class="toolbar-peer">{peer}</span>
        {connected && displays.length > 1 && (
          <Tool icon="monitors" label={t('Monitors')} compact={compact} pressed={drawer === 'monitors'} onClick={() => toggle('monitors')} />
        )}
        {connected && rights.files && (
          <Tool icon="folder" label={t('Files')} compact={compact} testid="session-files" onClick={openFiles} />
        )}
        {connected && (
          <Tool icon="chat" label={t('Chat')} compact={compact} pressed={drawer === 'chat'} onClick={() => toggle('chat')} />
        )}
        {connected && rights.sound && (
          <Tool
            icon={info.sound ? 'speaker' : 'muted'}
            label={t('Sound')}
            compact={compact}
            pressed={info.sound}
            onClick={() => attempt('SetSound', info.sid, !info.sound)}
          />
        )}
        {connected && rights.control && (
          <Tool icon="keyboard" label="Ctrl+Alt+Del" compact={compact} onClick={() => attempt('Input', info.sid, { t: 'sas' })} />
        )}
        {control && (
          <Tool
            icon="paste"
            label={t(pendingTexts.typeClipboard)}
            compact={compact}
            onClick={() => void typeClipboard()}
          />
        )}
        {connected && rights.restart && (
          <Tool icon="restart" label={t('Restart')} compact={compact} onClick={() => void restart()} />
        )}
        <span class="toolbar-state">
          <span class={`dot${connected ? ' lit' : ''}`} aria-hidden="true" />
          {stateLine}
        </span>
        {info.safetyCode && (
          <span class="toolbar-code" title={t('Safety code')}>
            <span class="visually-hidden">{t('Safety code')} </span>
            <span data-testid="session-safety-code">{info.safetyCode}</span>
          </span>
        )}
        {connected && !rights.control && <span class="pill">{t('View only')}</span>}
        <span class="toolbar-gap" />
        <Tool icon="home" label={t('Home')} compact={compact} onClick={leave} />
        <Tool icon="book" label={t('Add to address book')} compact={compact} onClick={() => setAdding(true)} />
        <button type="button" class="tool end" onClick={() => attempt('End', info.sid)}>
          <Icon name="end" /> {t('End')}
        </button>
      </header>
      <div class="screen">
        <canvas
          ref={canvasRef}
          class="screen-canvas"
          tabIndex={0}
          aria-label={tt('Screen of {1}', peer)}
          width={1}
          height={1}
          data-testid="session-canvas"
        />
        {!connected && (
          <div class="screen-note" role="status">
            <p class="screen-note-title">{info.state === 'ringing' ? t('Calling…') : t('Waiting for the other computer to allow…')}</p>
            {info.safetyCode && (
              <p>
                {t('Safety code')} <span class="safety-code">{info.safetyCode}</span>
              </p>
            )}
          </div>
        )}
        {drawer === 'monitors' && (
          <div class="drawer monitors" role="group" aria-label={t('Monitors')}>
            {displays.map((d, i) => (
              <button
                type="button"
                key={d.id}
                class="drawer-item"
                aria-current={d.id === info.display ? 'true' : undefined}
                onClick={() => {
                  setDrawer(null);
                  attempt('ShowDisplay', info.sid, d.id);
                }}
              >
                <Icon name="monitor" /> {tt('Monitor {1} of {2}', String(i + 1), String(displays.length))}
              </button>
            ))}
          </div>
        )}
        {drawer === 'chat' && (
          <div class="drawer chat-drawer" role="region" aria-label={t('Chat')}>
            <ChatPanel sid={info.sid} messages={state.chats[info.sid] ?? []} />
          </div>
        )}
      </div>
      {adding && <AddDialog id={info.peerId} name={info.peerName} onClose={() => setAdding(false)} />}
    </div>
  );
}
