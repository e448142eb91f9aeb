// The address book on the home page: saved computers, whether they are
// online, and a way to connect to each.
import { useEffect, useRef, useState } from 'preact/hooks';
import { call } from '../bridge';
import { useApp } from '../ctx';
import { formatID, isolate } from '../format';
import { currentLanguage, t, tt } from '../i18n';
import { formatStamp } from '../time';
import { confirm } from '../ui/dialog';
import { Icon } from '../ui/icons';
import { usePaged } from '../ui/Pager';
import { checkThenAsk } from '../home/Home';
import { AddDialog } from './AddDialog';

export interface BookEntry {
  id: string;
  name: string;
  added: string;
  last?: string;
  online: boolean;
}

export const bookRefresh = 30_000;

// Up to two characters of the name for its badge, whole characters only.
export function badge(name: string): string {
  return [...name.trim()].slice(0, 2).join('').toUpperCase();
}

export function BookCard() {
  const { state, askPassword } = useApp();
  const [entries, setEntries] = useState<BookEntry[] | null>(null);
  const [adding, setAdding] = useState(false);
  const ref = useRef<HTMLElement>(null);
  const [rows, pager] = usePaged(entries ?? [], 50);

  const load = () =>
    call<BookEntry[]>('Book').then(
      (list) => setEntries(Array.isArray(list) ? list : []),
      () => {},
    );
  useEffect(() => {
    void load();
    const timer = setInterval(load, bookRefresh);
    return () => clearInterval(timer);
  }, []);
  useEffect(() => {
    if (state.page === 'book') ref.current?.scrollIntoView?.({ block: 'start' });
  }, [state.page]);

  const remove = async (e: BookEntry) => {
    const yes = await confirm({ title: tt('Remove {1}?', e.name), text: t('It goes from the address book only.'), label: t('Remove') });
    if (!yes) return;
    // A failed removal leaves the row as it was.
    await call('RemoveFromBook', e.id).then(load, () => {});
  };

  return (
    <section class="card book-card" aria-labelledby="book-title" ref={ref} data-testid="book-card">
      <div class="card-head">
        <h2 id="book-title">
          <Icon name="book" /> {t('Address book')}
        </h2>
        <button type="button" class="button small" onClick={() => setAdding(true)}>
          <Icon name="plus" size={16} /> {t('Add to address book')}
        </button>
      </div>
      {entries && entries.length === 0 && <p class="hint">{t('Computers you add show here, with whether they are online.')}</p>}
      {rows.length > 0 && (
        <ul class="rows">
          {rows.map((e) => (
            <li class="row" key={e.id}>
              <span class="badge" aria-hidden="true">{badge(e.name)}</span>
              <span class="row-main">
                <span class="row-title">{isolate(e.name)}</span>
                <span class="row-sub">
                  <span dir="ltr">{formatID(e.id)}</span>
                  {e.last ? ` · ${tt('last session {1}', formatStamp(e.last, currentLanguage()))}` : ''}
                </span>
              </span>
              <span class={`pill ${e.online ? 'online' : 'offline'}`}>{e.online ? t('Online') : t('Offline')}</span>
              <button type="button" class="button small primary" disabled={!e.online} onClick={() => checkThenAsk(e.id, state.status?.id ?? '', askPassword)}>
                {t('Connect')}
              </button>
              <button type="button" class="icon-button" aria-label={t('Remove')} title={t('Remove')} onClick={() => remove(e)}>
                <Icon name="bin" />
              </button>
            </li>
          ))}
        </ul>
      )}
      {pager}
      {adding && <AddDialog id="" name="" onClose={() => setAdding(false)} onAdded={load} />}
    </section>
  );
}
