// The sessions of this computer that have ended, both ways.
import { useEffect, useState } from 'preact/hooks';
import { call, errorText } from '../bridge';
import { peerLabel, useApp } from '../ctx';
import { ltrID } from '../format';
import { currentLanguage, t, tt } from '../i18n';
import { formatStamp } from '../time';
import { confirm } from '../ui/dialog';
import { Icon } from '../ui/icons';
import { usePaged } from '../ui/Pager';
import { toastError } from '../ui/toasts';

export interface RecentSession {
  id: string;
  name: string;
  viewer: boolean;
  started: string;
  ended: string;
}

export function RecentPage() {
  const { askPassword, addToBook } = useApp();
  const [list, setList] = useState<RecentSession[] | null>(null);
  const [rows, pager] = usePaged(list ?? [], 50);
  const load = () =>
    call<RecentSession[] | null>('Recent').then(
      (got) => setList(Array.isArray(got) ? got : []),
      (e) => toastError(errorText(e)),
    );
  useEffect(() => void load(), []);

  const clear = async () => {
    const yes = await confirm({ title: t('Clear recent sessions?'), text: t('The address book stays.'), label: t('Clear') });
    if (!yes) return;
    try {
      await call('ClearRecent');
    } catch (e) {
      toastError(errorText(e));
    }
    await load();
  };
  const code = currentLanguage();

  return (
    <section class="page recent" aria-labelledby="recent-title">
      <header class="page-head">
        <div class="page-title-row">
          <h1 id="recent-title">
            <Icon name="clock" size={24} /> {t('Recent sessions')}
          </h1>
          {list && list.length > 0 && (
            <button type="button" class="button" onClick={clear}>
              <Icon name="bin" size={16} /> {t('Clear')}
            </button>
          )}
        </div>
        <p class="lead">{t('The sessions of this computer, both ways. Kept on this computer only.')}</p>
      </header>
      {list && list.length === 0 && (
        <div class="empty">
          <p><strong>{t('No sessions yet')}</strong></p>
          <p class="hint">{t('Sessions show here once they end.')}</p>
        </div>
      )}
      {rows.length > 0 && (
        <section class="card wide-card">
          <ul class="rows">
            {rows.map((r, i) => (
              <li class="row" key={`${r.id}-${r.ended}-${i}`}>
                <span class="row-icon" aria-hidden="true">
                  <Icon name={r.viewer ? 'connectOut' : 'monitor'} />
                </span>
                <span class="row-main">
                  <span class="row-title">{peerLabel(r.name, r.id)}</span>
                  <span class="row-sub">
                    {ltrID(r.id)} · {t(r.viewer ? 'You connected to it' : 'It connected to you')} ·{' '}
                    {tt('{1} to {2}', formatStamp(r.started, code), formatStamp(r.ended, code))}
                  </span>
                </span>
                <button type="button" class="button small" onClick={() => addToBook(r.id, r.name)}>
                  <Icon name="book" size={16} /> {t('Add to address book')}
                </button>
                <button type="button" class="button small primary" onClick={() => askPassword(r.id)}>
                  {t('Connect')}
                </button>
              </li>
            ))}
          </ul>
        </section>
      )}
      {pager}
    </section>
  );
}
