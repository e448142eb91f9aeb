import { useEffect, useState } from 'preact/hooks';
import { tl } from '../i18n';
import { slice } from '../pager';
import { Icon } from './icons';

// The rows of the wanted page and the pager below them. The page goes back
// to the first whenever `reset` changes; otherwise it only stays in range.
export function usePaged<T>(list: T[], perPage: number, reset?: unknown): [T[], preact.JSX.Element | null] {
  const [wanted, setWanted] = useState(0);
  useEffect(() => setWanted(0), [reset]);
  const s = slice(list.length, perPage, wanted);
  const rows = list.slice(s.from, s.to);
  if (s.pages <= 1) return [rows, null];
  return [
    rows,
    <nav class="pager" aria-label={tl('Pages')}>
      <span class="pager-range">{tl('Showing {1}–{2} of {3}', String(list.length === 0 ? 0 : s.from + 1), String(s.to), String(list.length))}</span>
      <button type="button" class="button small" disabled={s.page === 0} onClick={() => setWanted(s.page - 1)}>
        <span class="flip"><Icon name="arrowLeft" size={16} /></span> {tl('Previous')}
      </button>
      <span class="pager-page">{tl('Page {1} of {2}', String(s.page + 1), String(s.pages))}</span>
      <button type="button" class="button small" disabled={s.page === s.pages - 1} onClick={() => setWanted(s.page + 1)}>
        {tl('Next')} <span class="flip"><Icon name="arrowRight" size={16} /></span>
      </button>
    </nav>,
  ];
}
