// @vitest-environment jsdom
// The page against a scripted window shell: what the user does and which
// calls reach the core.
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Info, Prompt } from './types';
import { $, buttonByText, byTestId, calls, click, emit, handlers, key, patience, rights, root, shell, start, text, toasts, type } from './testShell';

beforeEach(() => shell());
afterEach(async () => {
  await act(async () => render(null, root));
  root.remove();
  document.querySelectorAll('[data-testid="toast"] button').forEach((b) => (b as HTMLElement).click());
});

describe('home page', () => {
  it('shows the ID and password from the status and follows password events', async () => {
    await start();
    expect(byTestId('home-id').textContent).toBe('111 222 333');
    expect(byTestId('home-password').textContent).toBe('pw1234');
    await click(byTestId('new-password'));
    expect(calls.map((c) => c[0])).toContain('NewPassword');
    await emit('password', 'zz9900');
    expect(byTestId('home-password').textContent).toBe('zz9900');
  });

  it.each([
    ['987-654 321', null, 'Connect to 987 654 321'],
    ['012345678', 'An ID is 9 digits', null],
    ['98765432', 'An ID is 9 digits', null],
    ['111 222 333', "That's your own ID", null],
  ])('checks the typed ID %j', async (typed, toast, title) => {
    await start();
    await type(byTestId('connect-id'), typed);
    await act(async () => byTestId('connect-button').closest('form')!.requestSubmit());
    if (toast) expect(toasts()).toContain(toast);
    expect(text($('[role="dialog"] h2'))).toBe(title);
  });

  it('connects with the password and opens the session when its event comes', async () => {
    shell({ Connect: () => 'sid-1' });
    await start();
    await type(byTestId('connect-id'), '987654321');
    await act(async () => byTestId('connect-button').closest('form')!.requestSubmit());
    const ok = byTestId('password-ok') as HTMLButtonElement;
    expect(ok.disabled).toBe(true);
    await type(byTestId('password-input'), 'secret');
    await click(ok);
    await vi.waitFor(() => expect(calls.find((c) => c[0] === 'Connect')?.[1]).toEqual(['987654321', 'secret', [], false]), patience);
    await vi.waitFor(() => expect($('[role="dialog"]')).toBeNull(), patience);
    await emit('session', { sid: 'sid-1', viewer: true, peerId: '987654321', peerName: '', state: 'ringing', safetyCode: '', relayed: false, rtt: 0, rights, displays: null, display: '', codec: '', sound: true, started: '' });
    expect(byTestId('session-view').textContent).toContain('Calling…');
  });

  it('offers "Connect anyway" after a changed key, with the same password', async () => {
    let first = true;
    shell({
      Connect: () => {
        if (first) {
          first = false;
          throw new Error("This computer's key has changed");
        }
        return 'sid-2';
      },
    });
    await start();
    await type(byTestId('connect-id'), '987654321');
    await act(async () => byTestId('connect-button').closest('form')!.requestSubmit());
    await type(byTestId('password-input'), 'secret');
    await click(byTestId('password-ok'));
    await vi.waitFor(() => byTestId('changed-key-dialog'), patience);
    expect(text(byTestId('changed-key-dialog'))).toContain('ID 987 654 321');
    expect(document.activeElement?.textContent).toBe('Cancel');
    await click(byTestId('connect-anyway'));
    await vi.waitFor(() => expect(calls.filter((c) => c[0] === 'Connect').map((c) => c[1])).toEqual([
      ['987654321', 'secret', [], false],
      ['987654321', 'secret', [], true],
    ]), patience);
    expect($('[data-testid="changed-key-dialog"]')).toBeNull();
  });
});

describe('allow-prompt', () => {
  const prompt = (sid: string, name: string): Prompt => ({ sid, viewerId: '444555666', viewerName: name, safetyCode: '246810', keyChanged: sid === 'b', rights });

  it('answers with the ticked rights, then shows the next prompt, and Escape denies', async () => {
    await start();
    await emit('prompt', prompt('a', 'Ann'));
    await emit('prompt', prompt('b', ''));
    const dialog = byTestId('prompt');
    expect(text(dialog)).toContain('Ann (444 555 666) wants to connect to this computer.');
    expect(byTestId('prompt-safety-code').textContent).toBe('246810');
    const control = [...dialog.querySelectorAll('label')].find((l) => l.textContent === 'Control')!.querySelector('input')!;
    await click(control);
    expect(dialog.textContent).toContain('Without Control the viewer can only watch.');
    await click(byTestId('prompt-allow'));
    expect(calls.find((c) => c[0] === 'Answer')?.[1]).toEqual(['a', true, { ...rights, control: false }]);

    expect(text(byTestId('prompt'))).toContain('A computer (444 555 666)');
    expect(byTestId('prompt').textContent).toContain("This computer's key has changed");
    await key('Escape');
    expect(calls.filter((c) => c[0] === 'Answer').map((c) => c[1])).toEqual([
      ['a', true, { ...rights, control: false }],
      ['b', false, rights],
    ]);
    expect($('[data-testid="prompt"]')).toBeNull();
  });

  it('keeps Tab inside the dialog', async () => {
    await start();
    await emit('prompt', prompt('a', 'Ann'));
    const dialog = byTestId('prompt');
    const inside = [...dialog.querySelectorAll<HTMLElement>('button, input')];
    inside[inside.length - 1].focus();
    await key('Tab');
    expect(document.activeElement).toBe(inside[0]);
    await key('Tab', true);
    expect(document.activeElement).toBe(inside[inside.length - 1]);
    expect(root.inert).toBe(true);
  });

  it('drops the prompt of a session that ended', async () => {
    await start();
    await emit('prompt', prompt('a', 'Ann'));
    await emit('session', { sid: 'a', viewer: false, peerId: '444555666', peerName: 'Ann', state: 'ended', safetyCode: '', relayed: false, rtt: 0, rights, displays: null, display: '', codec: '', sound: false, started: '', error: 'The connection was lost' });
    expect($('[data-testid="prompt"]')).toBeNull();
    expect(toasts()).toContain('The connection was lost');
  });
});

describe('session view', () => {
  const session = (over: Partial<Info>): Info => ({
    sid: 's', viewer: true, peerId: '987654321', peerName: 'Studio', state: 'connected', safetyCode: '135790', relayed: true, rtt: 42,
    rights, displays: [{ id: 'A', name: 'A', x: 0, y: 0, width: 10, height: 10, primary: true }], display: 'A', codec: 'tiles', sound: true, started: '', ...over,
  });

  async function open(info: Info) {
    shell({ Sessions: () => [info] });
    await start();
    await click(buttonByText('Open'));
    return byTestId('session-view');
  }

  it.each([
    ['all rights', { ...rights, restart: true }, ['Chat', 'Sound', 'Ctrl+Alt+Del', 'Restart'], false],
    ['no control', { ...rights, control: false }, ['Chat', 'Sound'], true],
    ['nothing', { control: false, files: false, clipboard: false, sound: false, print: false, restart: false }, ['Chat'], true],
  ])('shows the tools that the rights allow (%s)', async (_, r, tools, viewOnly) => {
    const view = await open(session({ rights: r }));
    const labels = [...view.querySelectorAll('.toolbar button')].map((b) => b.textContent?.trim());
    expect(labels.filter((l) => ['Monitors', 'Chat', 'Sound', 'Ctrl+Alt+Del', 'Restart'].includes(l!))).toEqual(tools);
    expect(view.textContent?.includes('View only')).toBe(viewOnly);
    expect(view.textContent).toContain('Relay · 42 ms · encrypted');
    expect(byTestId('session-safety-code').textContent).toBe('135790');
  });

  it('switches monitors from the drawer and sends Ctrl+Alt+Del', async () => {
    const displays = ['A', 'B', 'C'].map((id) => ({ id, name: id, x: 0, y: 0, width: 10, height: 10, primary: id === 'A' }));
    const view = await open(session({ displays, display: 'B' }));
    await click(buttonByText('Monitors', view));
    const items = [...view.querySelectorAll('.drawer-item')];
    expect(items.map((b) => [b.textContent?.trim(), b.getAttribute('aria-current')])).toEqual([
      ['Monitor 1 of 3', null],
      ['Monitor 2 of 3', 'true'],
      ['Monitor 3 of 3', null],
    ]);
    await click(items[2] as HTMLElement);
    expect(calls.find((c) => c[0] === 'ShowDisplay')?.[1]).toEqual(['s', 'C']);
    expect(view.querySelector('.drawer')).toBeNull();
    await click(buttonByText('Ctrl+Alt+Del', view));
    expect(calls.find((c) => c[0] === 'Input')?.[1]).toEqual(['s', { t: 'sas' }]);
  });

  it('restarts only after the confirmation, which starts on Cancel and takes Escape as no', async () => {
    const view = await open(session({ rights: { ...rights, restart: true } }));
    await click(buttonByText('Restart', view));
    expect(text($('[role="dialog"] h2'))).toBe('Restart Studio?');
    expect(document.activeElement?.textContent).toBe('Cancel');
    await key('Escape');
    expect($('[role="dialog"]')).toBeNull();
    await click(buttonByText('Restart', view));
    await click(buttonByText('Restart', $('[role="dialog"]')!));
    await vi.waitFor(() => expect(calls.filter((c) => c[0] === 'Restart').map((c) => c[1])).toEqual([['s']]), patience);
  });

  it('shows the waiting note and no tools before the session connects', async () => {
    const view = await open(session({ state: 'waiting', rights: { ...rights, restart: true } }));
    expect(view.querySelector('.screen-note')?.textContent).toContain('Waiting for the other computer to allow…');
    expect(view.querySelector('.screen-note')?.textContent).toContain('135790');
    const labels = [...view.querySelectorAll('.toolbar button')].map((b) => b.textContent?.trim());
    expect(labels).toEqual(['Home', 'Add to address book', 'End']);
  });

  it('sends chat lines as typed, ignores blank ones and keeps the text on failure', async () => {
    shell({ Sessions: () => [session({})] });
    let fail = true;
    handlers.Chat = () => {
      if (fail) throw new Error('The message is too long.');
      return { mine: true, text: 'x', at: '' };
    };
    await start();
    await click(buttonByText('Open'));
    await click(buttonByText('Chat'));
    const field = $('.chat-form input') as HTMLInputElement;
    const form = field.closest('form')!;
    await type(field, '   ');
    await act(async () => form.requestSubmit());
    expect(calls.some((c) => c[0] === 'Chat')).toBe(false);
    await type(field, ' hello ');
    await act(async () => form.requestSubmit());
    await vi.waitFor(() => expect(toasts()).toContain('The message is too long.'), patience);
    // The toast hook holds the text alone (another toast, such as the
    // player's, may stand before it).
    expect([...document.querySelectorAll('[data-testid="toast"]')].map((t) => text(t))).toContain(
      'The message is too long.',
    );
    expect(field.value).toBe(' hello ');
    fail = false;
    await act(async () => form.requestSubmit());
    await vi.waitFor(() => expect(field.value).toBe(''), patience);
    expect(calls.filter((c) => c[0] === 'Chat').map((c) => c[1])).toEqual([['s', ' hello '], ['s', ' hello ']]);
  });

  it.each([
    ['with control', rights, [['s', { t: 'key', code: 'KeyQ', down: true }], ['s', { t: 'key', code: 'KeyQ' }]]],
    ['view only', { ...rights, control: false }, []],
  ])('captures keys on the screen only %s', async (_, r, want) => {
    const view = await open(session({ rights: r }));
    const canvas = byTestId('session-canvas');
    expect(document.activeElement === canvas).toBe(r.control);
    await act(async () => {
      canvas.dispatchEvent(new KeyboardEvent('keydown', { code: 'KeyQ', bubbles: true, cancelable: true }));
      canvas.dispatchEvent(new KeyboardEvent('keyup', { code: 'KeyQ', bubbles: true, cancelable: true }));
    });
    expect(calls.filter((c) => c[0] === 'Input').map((c) => c[1])).toEqual(want);
    expect(view.textContent?.includes('Type clipboard text')).toBe(r.control);
  });

  it('shows why Ctrl+Alt+Del failed', async () => {
    const view = await open(session({}));
    handlers.Input = () => {
      throw new Error('Ctrl+Alt+Del needs unattended access on the remote computer.');
    };
    await click(buttonByText('Ctrl+Alt+Del', view));
    await vi.waitFor(() => expect(toasts()).toContain('Ctrl+Alt+Del needs unattended access on the remote computer.'), patience);
  });

  it('types the clipboard text in pieces, and says when there is none or it cannot be read', async () => {
    let clip = 'ü'.repeat(130);
    Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { readText: async () => clip } });
    const view = await open(session({}));
    await click(buttonByText('Type clipboard text', view));
    await vi.waitFor(() => expect(calls.filter((c) => c[0] === 'Input').map((c) => c[1])).toEqual([
      ['s', { t: 'text', text: 'ü'.repeat(128) }],
      ['s', { t: 'text', text: 'üü' }],
    ]), patience);
    clip = '';
    await click(buttonByText('Type clipboard text', view));
    await vi.waitFor(() => expect(toasts()).toContain('The clipboard holds no text.'), patience);
    Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { readText: async () => Promise.reject(new Error('denied')) } });
    await click(buttonByText('Type clipboard text', view));
    await vi.waitFor(() => expect(toasts()).toContain("The clipboard can't be read."), patience);
    expect(calls.filter((c) => c[0] === 'Input')).toHaveLength(2);
  });

  it('opens the file-transfer page for the session from its Files button', async () => {
    const view = await open(session({}));
    await click(buttonByText('Files', view));
    expect($('[data-testid="session-view"]')).toBeNull();
    expect(text($('.crumbs [aria-current]'))).toBe('File transfer');
  });
});
