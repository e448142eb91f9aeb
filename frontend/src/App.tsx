// The page's top-level component: holds the page-wide state, follows the
// core's events, and lays out the frame around the current page.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { AddDialog } from './book/AddDialog';
import { call, errorText, subscribe } from './bridge';
import { type Actions, AppContext, peerLabel, useApp } from './ctx';
import { isolate, ltrID } from './format';
import { ChangedKeyDialog, PasswordDialog, PrintJobDialog, PromptDialog } from './home/dialogs';
import { Home } from './home/Home';
import { t, tl, tt } from './i18n';
import { ChatPanel } from './session/Chat';
import { decodableCodecs } from './session/player';
import { SessionView } from './session/SessionView';
import { FilesPage } from './files/FilesPage';
import { RecentPage } from './recent/RecentPage';
import { SettingsPage } from './settings/SettingsPage';
import { applyEvent, initialState, keyChanged, type PageName, type PageState, withSessions } from './state';
import type { Info, StatusInfo } from './types';
import { ConfirmHost, Dialog } from './ui/dialog';
import { Icon, type IconName } from './ui/icons';
import { rich } from './ui/rich';
import { showToast, toastError } from './ui/toasts';

export function App() {
  const [state, setState] = useState<PageState>(initialState);
  const current = useRef(state);
  const [passwordFor, setPasswordFor] = useState<string | null>(null);
  const [adding, setAdding] = useState<{ id: string; name: string } | null>(null);

  const actions = useMemo<Omit<Actions, 'state'>>(() => {
    const update = (change: (s: PageState) => PageState) => {
      current.current = change(current.current);
      setState(current.current);
    };
    return {
      update,
      async connect(id, password, acceptChangedKey = false) {
        update((s) => ({ ...s, lastAttempt: { id, password } }));
        const codecs = await decodableCodecs();
        try {
          const sid = await call<string>('Connect', id, password, codecs, acceptChangedKey);
          update((s) => ({ ...s, openSession: sid }));
        } catch (e) {
          const text = errorText(e);
          if (text === keyChanged) update((s) => ({ ...s, changedKey: { id, password } }));
          else toastError(text);
        }
      },
      askPassword: (id) => setPasswordFor(id),
      addToBook: (id, name) => setAdding({ id, name }),
    };
  }, []);

  useEffect(() => {
    let live = true;
    void (async () => {
      const [status, sessions] = await Promise.allSettled([call<StatusInfo>('Status'), call<Info[]>('Sessions')]);
      if (!live) return;
      actions.update((s) => {
        let next = s;
        if (status.status === 'fulfilled' && status.value) next = { ...next, status: status.value };
        if (sessions.status === 'fulfilled' && Array.isArray(sessions.value)) next = withSessions(next, sessions.value);
        return next;
      });
      subscribe((name, payload) => {
        const r = applyEvent(current.current, name, payload);
        if (r.state !== current.current) actions.update(() => r.state);
        for (const wish of r.toasts) showToast(t(wish.text), wish.ok);
      });
    })();
    return () => {
      live = false;
    };
  }, []);

  const value: Actions = { ...actions, state };
  const open = state.openSession ? state.sessions[state.openSession] : undefined;
  const showSession = open && open.viewer;

  return (
    <AppContext.Provider value={value}>
      {showSession ? <SessionView key={open.sid} info={open} /> : <Frame />}
      {passwordFor && <PasswordDialog id={passwordFor} onClose={() => setPasswordFor(null)} />}
      {adding && <AddDialog id={adding.id} name={adding.name} onClose={() => setAdding(null)} />}
      <HostChatDialog />
      <ChangedKeyDialog />
      <PromptDialog />
      <PrintJobDialog />
      <ConfirmHost />
    </AppContext.Provider>
  );
}

const pageNames: Record<PageName, string> = {
  home: 'Home',
  book: 'Address book',
  recent: 'Recent sessions',
  files: 'File transfer',
  settings: 'Settings',
};

const pageIcons: Record<PageName, IconName> = { home: 'home', book: 'book', recent: 'clock', files: 'folder', settings: 'gear' };

const sideOrder: PageName[] = ['home', 'book', 'recent', 'files', 'settings'];

function Frame() {
  const { state, update } = useApp();
  const go = (page: PageName) => update((s) => ({ ...s, page }));
  const home = () => go('home');
  const page = state.page;
  const current = (yes: boolean) => (yes ? 'page' : undefined);
  const mainRef = useRef<HTMLElement>(null);
  // A new page starts at its top; the address book scrolls itself into view.
  useEffect(() => {
    if (page !== 'book') mainRef.current?.scrollTo?.(0, 0);
  }, [page]);
  const status = state.status;
  let connection = 'Not connected to the server';
  if (status?.server) connection = status.online ? 'Ready' : 'Offline';
  const [version, setVersion] = useState('');
  useEffect(() => {
    call<string>('Version').then((v) => setVersion(typeof v === 'string' ? v : ''), () => {});
  }, []);

  return (
    <div class="frame">
      <header class="topbar">
        <div class="brand">
          <span class="brand-mark" aria-hidden="true"><Icon name="mark" size={22} /></span>
          <span class="brand-word">
            <span>Tazu</span>
            <span>Remote</span>
          </span>
        </div>
        <nav class="crumbs" aria-label="Tazu Remote">
          <span>Tazu Remote</span>
          <span aria-hidden="true">/</span>
          <span aria-current="page">{t(pageNames[page])}</span>
        </nav>
        <div class="connection" role="status">
          <span class={`dot${status?.online ? ' lit' : ''}`} aria-hidden="true" />
          {t(connection)}
        </div>
      </header>
      <div class="frame-body">
        <nav class="rail" aria-label={t('Remote desktop')}>
          <button type="button" class="rail-item" aria-current={current(page !== 'settings')} onClick={home}>
            <Icon name="monitor" size={22} />
            <span>{t('Remote desktop')}</span>
          </button>
          <button type="button" class="rail-item" aria-current={current(page === 'settings')} onClick={() => go('settings')}>
            <Icon name="gear" size={22} />
            <span>{t('Settings')}</span>
          </button>
        </nav>
        <aside class="side">
          <h2 class="side-title">{t('Remote desktop')}</h2>
          <nav aria-label={t('Remote desktop')}>
            {sideOrder.map((p) => (
              <button type="button" class="side-item" key={p} aria-current={current(page === p)} onClick={() => go(p)}>
                <Icon name={pageIcons[p]} /> {t(pageNames[p])}
              </button>
            ))}
          </nav>
          <p class="side-foot">{version ? tl('Version {1}', version) : ''}</p>
        </aside>
        <main class="main" ref={mainRef}>
          <Notices />
          {page === 'recent' ? <RecentPage /> : page === 'files' ? <FilesPage /> : page === 'settings' ? <SettingsPage /> : <Home />}
        </main>
      </div>
    </div>
  );
}

function Notices() {
  const { state, update } = useApp();
  const list = Object.values(state.sessions);
  const viewing = list.filter((s) => s.viewer);
  const hosting = list.filter((s) => !s.viewer && s.state === 'connected');
  if (viewing.length === 0 && hosting.length === 0) return null;
  return (
    <ul class="notices">
      {viewing.map((s) => (
        <li class="notice" key={s.sid}>
          <Icon name="monitor" />
          <span class="notice-text">{tt('Session with {1}', peerLabel(s.peerName, s.peerId))}</span>
          <button type="button" class="button small primary" onClick={() => update((p) => ({ ...p, openSession: s.sid }))}>
            {t('Open')}
          </button>
        </li>
      ))}
      {hosting.map((s) => (
        <li class="notice host" key={s.sid}>
          <Icon name="shield" />
          <span class="notice-text">
            {tt('{1} ({2}) is connected to this computer.', s.peerName ? isolate(s.peerName) : 'A computer', ltrID(s.peerId))}{' '}
            {rich('Safety code {1}', <span class="mono">{s.safetyCode}</span>)}
          </span>
          <button type="button" class="button small" onClick={() => update((p) => ({ ...p, hostChat: s.sid }))}>
            <Icon name="chat" size={16} /> {t('Chat')}
          </button>
          <button type="button" class="button small danger" onClick={() => call('End', s.sid).catch((e) => toastError(errorText(e)))}>
            {t('End')}
          </button>
        </li>
      ))}
    </ul>
  );
}

// Stays open only while its session exists.
function HostChatDialog() {
  const { state, update } = useApp();
  const sid = state.hostChat;
  if (!sid || !state.sessions[sid]) return null;
  return (
    <Dialog
      title={t('Chat')}
      icon="chat"
      onClose={() => update((s) => ({ ...s, hostChat: null }))}
      footer={null}
      wide
    >
      <ChatPanel sid={sid} messages={state.chats[sid] ?? []} />
    </Dialog>
  );
}
