// @vitest-environment jsdom
// The address book, recent sessions, file transfer and settings pages
// against a scripted window shell.
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Info, TransferEvent } from './types';
import { $, buttonByText, byTestId, calls, click, emit, patience, rights, root, shell, start, text, toasts, type } from './testShell';

beforeEach(() => shell());
afterEach(async () => {
  await act(async () => render(null, root));
  root.remove();
  document.querySelectorAll('[data-testid="toast"] button').forEach((b) => (b as HTMLElement).click());
});

const called = (method: string) => calls.filter((c) => c[0] === method).map((c) => c[1]);

async function goTo(label: string) {
  await click(buttonByText(label, $('.side')!));
}

function confirmButton(label: string): HTMLButtonElement {
  return buttonByText(label, $('[role="dialog"]')!);
}

describe('address book card', () => {
  const entry = (n: number, over = {}) => ({
    id: String(100000000 + n),
    name: `pc ${String(n).padStart(2, '0')}`,
    added: '2026-12-01T10:00:00Z',
    online: n % 2 === 0,
    ...over,
  });

  it('pages 51 entries, and hides the pager once one is removed', async () => {
    let book = Array.from({ length: 51 }, (_, i) => entry(i));
    shell({ Book: () => book, RemoveFromBook: (id: string) => void (book = book.filter((e) => e.id !== id)) });
    await start();
    const card = byTestId('book-card');
    await vi.waitFor(() => expect(card.querySelectorAll('.row')).toHaveLength(50), patience);
    expect(card.querySelector('.pager-range')?.textContent).toBe('Showing 1–50 of 51');
    expect(card.querySelector('.pager-page')?.textContent).toBe('Page 1 of 2');
    expect(buttonByText('Previous', card).disabled).toBe(true);
    await click(buttonByText('Next', card));
    expect([...card.querySelectorAll('.row-title')].map((e) => text(e))).toEqual(['pc 50']);
    expect(buttonByText('Next', card).disabled).toBe(true);

    await click(card.querySelector<HTMLElement>('.row [aria-label="Remove"]')!);
    expect(text($('[role="dialog"] h2'))).toBe('Remove pc 50?');
    await click(confirmButton('Remove'));
    await vi.waitFor(() => expect(card.querySelector('.pager')).toBeNull(), patience);
    expect(called('RemoveFromBook')).toEqual([['100000050']]);
    expect(card.querySelectorAll('.row')).toHaveLength(50);
  });

  it('shows badges, last sessions and on-line state, and connects only to computers online', async () => {
    shell({
      Book: () => [
        entry(2, { name: 'élan studio', last: '2026-12-15T09:30:00Z' }),
        entry(3, { name: 'x' }),
        entry(4, { id: '111222333', name: 'me' }),
      ],
    });
    await start();
    const card = byTestId('book-card');
    await vi.waitFor(() => expect(card.querySelectorAll('.row')).toHaveLength(3), patience);
    const rows = [...card.querySelectorAll('.row')];
    expect(rows.map((r) => [r.querySelector('.badge')?.textContent, r.querySelector('.pill')?.textContent])).toEqual([
      ['ÉL', 'Online'],
      ['X', 'Offline'],
      ['ME', 'Online'],
    ]);
    expect(text(rows[0].querySelector('.row-sub'))).toMatch(/^100 000 002 · last session /);
    expect(text(rows[1].querySelector('.row-sub'))).toBe('100 000 003');
    expect(buttonByText('Connect', rows[1]).disabled).toBe(true);
    await click(buttonByText('Connect', rows[2]));
    expect(toasts()).toContain("That's your own ID");
    await click(buttonByText('Connect', rows[0]));
    expect(text($('[role="dialog"] h2'))).toBe('Connect to 100 000 002');
  });

  it('loads again every 30 s while it shows, and stops when it leaves', async () => {
    shell({ Book: () => [entry(1)], Settings: () => null });
    await start();
    await goTo('Settings');
    // The card comes back under a faked clock (waitFor would move it on).
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
    try {
      const before = called('Book').length;
      await goTo('Home');
      expect(called('Book')).toHaveLength(before + 1);
      await act(async () => void vi.advanceTimersByTime(29_999));
      expect(called('Book')).toHaveLength(before + 1);
      await act(async () => void vi.advanceTimersByTime(1));
      expect(called('Book')).toHaveLength(before + 2);
      await goTo('Settings');
      await act(async () => void vi.advanceTimersByTime(90_000));
      expect(called('Book')).toHaveLength(before + 2);
    } finally {
      vi.useRealTimers();
    }
  });

  it('adds a computer and loads again; a refused add keeps the dialog open', async () => {
    let fail = true;
    shell({
      Book: () => [],
      AddToBook: () => {
        if (fail) throw new Error('An ID is 9 digits');
      },
    });
    await start();
    const card = byTestId('book-card');
    await vi.waitFor(() => expect(card.textContent).toContain('Computers you add show here, with whether they are online.'), patience);
    await click(buttonByText('Add to address book', card));
    await type($('#add-id')!, '12345');
    await type($('#add-name')!, 'Lab');
    await click(buttonByText('Save', $('[role="dialog"]')!));
    await vi.waitFor(() => expect(toasts()).toContain('An ID is 9 digits'), patience);
    expect($('[role="dialog"]')).not.toBeNull();
    fail = false;
    await type($('#add-id')!, '123 456 789');
    await click(buttonByText('Save', $('[role="dialog"]')!));
    await vi.waitFor(() => expect($('[role="dialog"]')).toBeNull(), patience);
    expect(called('AddToBook')).toEqual([['12345', 'Lab'], ['123 456 789', 'Lab']]);
    await vi.waitFor(() => expect(called('Book')).toHaveLength(2), patience);
  });
});

describe('recent sessions', () => {
  const recent = [
    { id: '987654321', name: 'Studio', viewer: true, started: '2026-12-15T09:00:00Z', ended: '2026-12-15T09:30:00Z' },
    { id: '555666777', name: '', viewer: false, started: '2026-12-14T08:00:00Z', ended: '2026-12-14T08:05:00Z' },
  ];

  it('lists both ways, connects and adds to the book from a row, and clears after asking', async () => {
    let list = recent;
    shell({ Recent: () => list, ClearRecent: () => void (list = []) });
    await start();
    await goTo('Recent sessions');
    await vi.waitFor(() => expect(document.querySelectorAll('.recent .row')).toHaveLength(2), patience);
    const rows = [...document.querySelectorAll('.recent .row')];
    expect(rows.map((r) => text(r.querySelector('.row-title')))).toEqual(['Studio', '555 666 777']);
    expect(text(rows[0].querySelector('.row-sub'))).toMatch(/^987 654 321 · You connected to it · .+ to .+$/);
    expect(text(rows[1].querySelector('.row-sub'))).toContain('· It connected to you ·');

    await click(buttonByText('Add to address book', rows[0] as HTMLElement));
    expect(($('#add-id') as HTMLInputElement).value).toBe('987654321');
    expect(($('#add-name') as HTMLInputElement).value).toBe('Studio');
    await click(buttonByText('Cancel', $('[role="dialog"]')!));
    await click(buttonByText('Connect', rows[1] as HTMLElement));
    expect(text($('[role="dialog"] h2'))).toBe('Connect to 555 666 777');
    await click(buttonByText('Cancel', $('[role="dialog"]')!));

    await click(buttonByText('Clear', $('.recent .page-head')!));
    expect(text($('[role="dialog"] h2'))).toBe('Clear recent sessions?');
    await click(confirmButton('Clear'));
    await vi.waitFor(() => expect($('.recent')?.textContent).toContain('No sessions yet'), patience);
    expect($('.recent')?.textContent).toContain('Sessions show here once they end.');
    expect(called('ClearRecent')).toHaveLength(1);
    expect(called('Recent')).toHaveLength(2);
  });
});

describe('file transfer', () => {
  const session = (sid: string, over: Partial<Info>): Info => ({
    sid, viewer: true, peerId: '987654321', peerName: 'Studio', state: 'connected', safetyCode: '1', relayed: false, rtt: 1,
    rights, displays: null, display: '', codec: 'tiles', sound: false, started: '', ...over,
  });
  const folders: Record<string, Record<string, { name: string; path: string; dir: boolean; size: number; modified: string }[]>> = {
    a: {
      '': [{ name: 'C:\\', path: 'C:\\', dir: true, size: 0, modified: '' }],
      'C:\\': [
        { name: 'Users', path: 'C:\\Users', dir: true, size: 0, modified: '' },
        { name: 'boot.ini', path: 'C:\\boot.ini', dir: false, size: 1536, modified: '' },
      ],
      'C:\\Users': [],
    },
    b: { '': [{ name: 'ana', path: '/home/ana', dir: true, size: 0, modified: '' }] },
  };

  const shown = () => [...document.querySelectorAll('[data-testid="folder-table"] tr')].map((r) => text(r.querySelector('.link'))?.trim());

  it('says so when no session allows files', async () => {
    shell({ Sessions: () => [session('a', { rights: { ...rights, files: false } })] });
    await start();
    await goTo('File transfer');
    expect($('.files')?.textContent).toContain('No session with files');
    expect($('.files')?.textContent).toContain('Files can be moved during a session that allows Files.');
    expect([...document.querySelectorAll('.files button')].map((b) => b.textContent?.trim())).not.toContain('Send files');
  });

  it('browses the host, goes up to the starting points from a drive root, and switches hosts', async () => {
    shell({
      Sessions: () => [session('a', {}), session('b', { peerName: '', peerId: '222333444' }), session('h', { viewer: false, peerName: 'Guest' })],
      ListFiles: (sid: string, path: string) => {
        const got = folders[sid]?.[path];
        if (!got) throw new Error('This folder can\'t be opened.');
        return got;
      },
    });
    await start();
    await goTo('File transfer');
    const select = $('#files-session') as HTMLSelectElement;
    expect([...select.options].map((o) => text(o))).toEqual(['Studio', '222 333 444', 'Guest']);
    expect(text($('#folders-title'))?.trim()).toBe('Get files from Studio');
    await vi.waitFor(() => expect(shown()).toEqual(['C:\\']), patience);
    expect(document.querySelector('.files .card-head')?.textContent).not.toContain('Up');
    await click(buttonByText('C:\\'));
    await vi.waitFor(() => expect(shown()).toEqual(['Users', 'boot.ini']), patience);
    const rows = [...document.querySelectorAll('[data-testid="folder-table"] tr')];
    expect(rows.map((r) => r.querySelector('.num')?.textContent)).toEqual(['', '1.5 KB']);
    expect((rows[1].querySelector('.link') as HTMLButtonElement).disabled).toBe(true);
    await click(buttonByText('Get files', rows[1] as HTMLElement));
    expect(called('GetFile')).toEqual([['a', 'C:\\boot.ini']]);
    await click(buttonByText('Up'));
    await vi.waitFor(() => expect(shown()).toEqual(['C:\\']), patience);

    await click(buttonByText('C:\\'));
    await vi.waitFor(() => expect(shown()).toEqual(['Users', 'boot.ini']), patience);
    await act(async () => {
      select.value = 'b';
      select.dispatchEvent(new Event('change', { bubbles: true }));
    });
    await vi.waitFor(() => expect(shown()).toEqual(['ana']), patience);
    expect(text($('#folders-title'))?.trim()).toBe('Get files from 222 333 444');
    await click(buttonByText('ana'));
    await vi.waitFor(() => expect(toasts()).toContain("This folder can't be opened."), patience);
    expect(shown()).toEqual([]);
    expect(called('ListFiles')).toEqual([['a', ''], ['a', 'C:\\'], ['a', ''], ['a', 'C:\\'], ['b', ''], ['b', '/home/ana']]);

    // A session in which this computer is the host shows no folders to fetch.
    await act(async () => {
      select.value = 'h';
      select.dispatchEvent(new Event('change', { bubbles: true }));
    });
    expect($('[data-testid="folder-table"]')).toBeNull();
    await click(buttonByText('Send files'));
    expect(called('SendFiles')).toEqual([['h', 'Send files']]);
  });

  it('follows transfers with their progress, and cancels only running ones', async () => {
    shell({ Sessions: () => [session('a', { viewer: false })] });
    await start();
    await goTo('File transfer');
    const ev = (over: Partial<TransferEvent>): TransferEvent => ({ id: 3, name: 'movie.mp4', out: false, print: false, size: 1572864, done: 0, state: 'going', ...over });
    const send = (t: TransferEvent) => emit('transfer', { sid: 'a', transfer: t });
    await send(ev({}));
    await send(ev({ id: 2, name: 'notes.txt', out: true, size: 10, done: 10, state: 'done' }));
    await send(ev({ id: 5, name: 'job.pdf', print: true }));
    await send(ev({ done: 786432 }));
    const rows = () => [...document.querySelectorAll('[data-testid="transfer-table"] tr')].map((r) => [
      text(r.querySelector('.transfer-name'))?.trim(), r.querySelector('.num')?.textContent, r.querySelector('.transfer-state')?.textContent, r.querySelector('.actions button')?.textContent?.trim() ?? null,
    ]);
    expect(rows()).toEqual([
      ['notes.txt', '10 B / 10 B', 'Done', null],
      ['movie.mp4', '768.0 KB / 1.5 MB', 'Receiving', 'Cancel'],
    ]);
    await click(buttonByText('Cancel', $('[data-testid="transfer-table"]')!));
    expect(called('CancelFile')).toEqual([['a', 3]]);
    await send(ev({ done: 786432, state: 'cancelled' }));
    expect(rows()[1]).toEqual(['movie.mp4', '768.0 KB / 1.5 MB', 'Cancelled', null]);
  });
});

describe('settings', () => {
  const settings = (over = {}) => ({
    name: 'office-pc', fixed: true, printer: false,
    rights: { control: true, files: false, clipboard: true, sound: false, print: false, restart: false },
    viewer: { share_clipboard: true, accept_files: false },
    ...over,
  });

  function tick(label: string, within: ParentNode = document) {
    const l = [...within.querySelectorAll('label.check')].find((x) => x.textContent?.trim() === label);
    if (!l) throw new Error(`no box ${label}`);
    return l.querySelector('input') as HTMLInputElement;
  }

  it('saves the name and keeps what was typed when the settings come again', async () => {
    let fail = false;
    shell({
      Settings: () => settings(),
      SetName: () => {
        if (fail) throw new Error('Type a name of up to 64 characters.');
      },
    });
    await start();
    await goTo('Settings');
    const name = await vi.waitFor(() => $('#settings-name') as HTMLInputElement, patience);
    expect(name.value).toBe('office-pc');
    await type(name, ' new name ');
    await act(async () => name.closest('form')!.requestSubmit());
    await vi.waitFor(() => expect(toasts()).toContain('Saved.'), patience);
    await vi.waitFor(() => expect(called('Settings')).toHaveLength(2), patience);
    expect(name.value).toBe(' new name ');
    expect(called('SetName')).toEqual([[' new name ']]);
    fail = true;
    await act(async () => name.closest('form')!.requestSubmit());
    await vi.waitFor(() => expect(toasts()).toContain('Type a name of up to 64 characters.'), patience);
    expect(called('Settings')).toHaveLength(2);
  });

  it('sets unattended access with the ticked rights and always empties the password fields', async () => {
    let current = settings({ fixed: false });
    shell({
      Settings: () => current,
      SetUnattended: (p: string, r: string) => {
        if (p !== r) throw new Error("The passwords don't match.");
        current = settings({ fixed: true });
      },
      RemoveUnattended: () => void (current = settings({ fixed: false })),
    });
    await start();
    await goTo('Settings');
    const password = await vi.waitFor(() => byTestId('fixed-password') as HTMLInputElement, patience);
    const repeat = byTestId('fixed-repeat') as HTMLInputElement;
    const form = password.closest('form')!;
    expect(password.placeholder).toBe('');
    expect(form.textContent).not.toContain('Remove fixed password');
    expect(['Control', 'Files', 'Clipboard', 'Sound', 'Print', 'Restart'].map((l) => tick(l, form).checked)).toEqual([true, false, true, false, false, false]);

    await type(password, 'long enough');
    await type(repeat, 'long enuogh');
    await act(async () => form.requestSubmit());
    await vi.waitFor(() => expect(toasts()).toContain("The passwords don't match."), patience);
    expect([password.value, repeat.value]).toEqual(['', '']);

    await click(tick('Files', form));
    await type(password, 'long enough');
    await type(repeat, 'long enough');
    await act(async () => form.requestSubmit());
    await vi.waitFor(() => expect(password.placeholder).toBe('••••••••'), patience);
    expect([password.value, repeat.value]).toEqual(['', '']);
    expect(called('SetUnattended')[1]).toEqual(['long enough', 'long enough', { ...settings().rights, files: true }]);

    await click(buttonByText('Remove fixed password', form));
    expect(text($('[role="dialog"] h2'))).toBe('Remove fixed password?');
    await click(confirmButton('Remove fixed password'));
    await vi.waitFor(() => expect(toasts()).toContain('Removed.'), patience);
    await vi.waitFor(() => expect(password.placeholder).toBe(''), patience);
    expect(called('RemoveUnattended')).toHaveLength(1);
  });

  it('saves the viewer preferences and switches the printer button with the answer', async () => {
    let printer = false;
    shell({
      Settings: () => settings({ printer }),
      AddPrinter: () => void (printer = true),
      RemovePrinter: () => {
        throw new Error('The printer could not be removed.');
      },
    });
    await start();
    await goTo('Settings');
    const share = await vi.waitFor(() => tick('Share my clipboard with it'), patience);
    const accept = tick('Accept files it sends me');
    expect([share.checked, accept.checked]).toEqual([true, false]);
    await click(accept);
    await act(async () => share.closest('form')!.requestSubmit());
    await vi.waitFor(() => expect(called('SetViewer')).toEqual([[{ share_clipboard: true, accept_files: true }]]), patience);

    await click(buttonByText('Add Tazu Remote printer'));
    await vi.waitFor(() => expect(toasts()).toContain('Added.'), patience);
    await vi.waitFor(() => buttonByText('Remove Tazu Remote printer'), patience);
    await click(buttonByText('Remove Tazu Remote printer'));
    await vi.waitFor(() => expect(toasts()).toContain('The printer could not be removed.'), patience);
  });

  it('marks the current page in the rail, the side panel and the path', async () => {
    shell({ Settings: () => settings() });
    await start();
    await goTo('Settings');
    expect([...document.querySelectorAll('[aria-current="page"]')].map((e) => text(e)?.trim())).toEqual(['Settings', 'Settings', 'Settings']);
    await goTo('Address book');
    expect([...document.querySelectorAll('[aria-current="page"]')].map((e) => text(e)?.trim())).toEqual(['Address book', 'Remote desktop', 'Address book']);
    expect(byTestId('book-card')).not.toBeNull();
  });
});
