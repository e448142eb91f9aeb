// Files moved during a session: sending, the host's folders for a viewer to
// fetch from, and the transfers with their progress.
import { useEffect, useState } from 'preact/hooks';
import { call, errorText } from '../bridge';
import { peerLabel, useApp } from '../ctx';
import { formatSize } from '../format';
import { t, tt } from '../i18n';
import type { Info } from '../types';
import { Icon } from '../ui/icons';
import { usePaged } from '../ui/Pager';
import { toastError } from '../ui/toasts';
import { parentPath } from './paths';
import { chosenSession, fileSessions, progressText, stateLabel, transferRows } from './transfers';

export interface FolderEntry {
  name: string;
  path: string;
  dir: boolean;
  size: number;
  modified: string;
}

export function FilesPage() {
  const { state, update } = useApp();
  const list = fileSessions(state.sessions);
  const chosen = chosenSession(state);

  const send = () => {
    if (!chosen) return;
    call('SendFiles', chosen.sid, t('Send files')).catch((e) => toastError(errorText(e)));
  };

  return (
    <section class="page files" aria-labelledby="files-title">
      <header class="page-head">
        <div class="page-title-row">
          <h1 id="files-title">{t('File transfer')}</h1>
          {chosen && (
            <button type="button" class="button primary" data-testid="send-files" onClick={send}>
              <Icon name="arrowUp" size={16} /> {t('Send files')}
            </button>
          )}
        </div>
        <p class="lead">{t('Files you get go to your Downloads folder.')}</p>
      </header>
      {list.length > 1 && (
        <div class="field-row">
          <label class="field-label" for="files-session">{t('Session')}</label>
          <select
            id="files-session"
            value={chosen?.sid}
            onChange={(e) => {
              const sid = e.currentTarget.value;
              update((s) => ({ ...s, filesSession: sid }));
            }}
          >
            {list.map((s) => (
              <option key={s.sid} value={s.sid}>{peerLabel(s.peerName, s.peerId)}</option>
            ))}
          </select>
        </div>
      )}
      {!chosen ? (
        <div class="empty">
          <p><strong>{t('No session with files')}</strong></p>
          <p class="hint">{t('Files can be moved during a session that allows Files.')}</p>
        </div>
      ) : (
        <>
          {chosen.viewer && <Folders key={chosen.sid} session={chosen} />}
          <Transfers session={chosen} />
        </>
      )}
    </section>
  );
}

function Folders({ session }: { session: Info }) {
  const [path, setPath] = useState('');
  const [entries, setEntries] = useState<FolderEntry[]>([]);
  const [rows, pager] = usePaged(entries, 100, path);

  useEffect(() => {
    let live = true;
    setEntries([]);
    call<FolderEntry[] | null>('ListFiles', session.sid, path).then(
      (got) => live && setEntries(Array.isArray(got) ? got : []),
      (e) => live && toastError(errorText(e)),
    );
    return () => {
      live = false;
    };
  }, [session.sid, path]);

  return (
    <section class="card wide-card" aria-labelledby="folders-title">
      <div class="card-head">
        <h2 id="folders-title">
          <Icon name="folder" /> {tt('Get files from {1}', peerLabel(session.peerName, session.peerId))}
        </h2>
        {path !== '' && (
          <button type="button" class="button small" onClick={() => setPath(parentPath(path))}>
            <Icon name="arrowUp" size={16} /> {t('Up')}
          </button>
        )}
      </div>
      {path !== '' && <p class="path mono" dir="ltr">{path}</p>}
      <table class="table" data-testid="folder-table">
        <tbody>
          {rows.map((e) => (
            <tr key={e.path}>
              <td class="grow">
                <button type="button" class="link" disabled={!e.dir} onClick={() => setPath(e.path)}>
                  <Icon name={e.dir ? 'folder' : 'file'} /> <span dir="auto">{e.name}</span>
                </button>
              </td>
              <td class="num">{e.dir ? '' : <span dir="ltr">{formatSize(e.size)}</span>}</td>
              <td class="actions">
                {!e.dir && (
                  <button type="button" class="button small" onClick={() => call('GetFile', session.sid, e.path).catch(() => {})}>
                    <Icon name="arrowDown" size={16} /> {t('Get files')}
                  </button>
                )}
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      {pager}
    </section>
  );
}

function Transfers({ session }: { session: Info }) {
  const { state } = useApp();
  const list = transferRows(state.transfers[session.sid]);
  const [rows, pager] = usePaged(list, 50, session.sid);
  if (list.length === 0) return null;
  return (
    <section class="card wide-card">
      <table class="table" data-testid="transfer-table">
        <tbody>
          {rows.map((ev) => (
            <tr key={ev.id} class={`transfer ${ev.state}`}>
              <td class="grow">
                <span class="transfer-name">
                  <Icon name={ev.out ? 'arrowUp' : 'arrowDown'} /> <span dir="auto">{ev.name}</span>
                </span>
                {ev.state === 'failed' && ev.error && <span class="transfer-error">{t(ev.error)}</span>}
                {ev.state === 'going' && ev.size > 0 && (
                  <span class="bar" aria-hidden="true">
                    <span style={{ width: `${Math.min(100, (ev.done / ev.size) * 100)}%` }} />
                  </span>
                )}
              </td>
              <td class="num">
                <span dir="ltr">{progressText(ev)}</span>
              </td>
              <td class="transfer-state">{t(stateLabel(ev))}</td>
              <td class="actions">
                {ev.state === 'going' && (
                  <button type="button" class="button small" onClick={() => call('CancelFile', session.sid, ev.id).catch(() => {})}>
                    {t('Cancel')}
                  </button>
                )}
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      {pager}
    </section>
  );
}
