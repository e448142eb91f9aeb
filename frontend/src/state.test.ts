import { describe, expect, it } from 'vitest';
import { applyEvent, initialState, type PageState } from './state';
import type { Info, Prompt, StatusInfo } from './types';

const rights = { control: true, files: true, clipboard: true, sound: true, print: false, restart: false };

function info(over: Partial<Info>): Info {
  return {
    sid: 's1', viewer: true, peerId: '123456789', peerName: '', state: 'connected', safetyCode: '012345',
    relayed: false, rtt: 12, rights, displays: null, display: '', codec: 'tiles', sound: true,
    started: '2026-12-15T10:00:00Z', ...over,
  };
}

function prompt(sid: string, viewerName = 'Ann'): Prompt {
  return { sid, viewerId: '987654321', viewerName, safetyCode: '123456', keyChanged: false, rights };
}

const status: StatusInfo = { id: '111222333', online: true, server: true, password: 'abc123', name: 'pc', unattended: false };

function run(state: PageState, ...events: [string, unknown][]) {
  const toasts: { text: string; ok: boolean }[] = [];
  for (const [name, payload] of events) {
    const r = applyEvent(state, name, payload);
    state = r.state;
    toasts.push(...r.toasts);
  }
  return { state, toasts };
}

describe('event handling', () => {
  it('keeps the status and changes its password only once one is known', () => {
    expect(run(initialState, ['password', 'zzz']).state.status).toBeNull();
    const { state } = run(initialState, ['status', status], ['password', 'new999']);
    expect(state.status).toEqual({ ...status, password: 'new999' });
  });

  it('stores running sessions and removes ended ones with their prompt', () => {
    const { state, toasts } = run(
      initialState,
      ['session', info({ sid: 'a', state: 'ringing' })],
      ['session', info({ sid: 'b', viewer: false, state: 'waiting' })],
      ['prompt', prompt('b')],
      ['prompt', prompt('c')],
      ['session', info({ sid: 'a', state: 'connected' })],
      ['session', info({ sid: 'b', viewer: false, state: 'ended' })],
    );
    expect(Object.keys(state.sessions)).toEqual(['a']);
    expect(state.sessions.a.state).toBe('connected');
    expect(state.prompts.map((p) => p.sid)).toEqual(['c']);
    expect(toasts).toEqual([]);
  });

  it.each([
    ['The other computer ended the session', true],
    ['Wrong password', false],
    ['Denied', false],
  ])('an ended session with %j gives an ok=%s toast', (error, ok) => {
    const { toasts } = run(initialState, ['session', info({ state: 'ended', error })]);
    expect(toasts).toEqual([{ text: error, ok }]);
  });

  it.each([
    ['same digits', { id: '123 456-789', password: 'pw' }, 'pw'],
    ['other ID', { id: '999888777', password: 'pw' }, ''],
    ['no attempt', null, ''],
  ])('a changed key on a viewer opens the dialog (%s)', (_, lastAttempt, password) => {
    const start = { ...initialState, lastAttempt };
    const { state, toasts } = run(start, ['session', info({ state: 'ended', error: "This computer's key has changed" })]);
    expect(state.changedKey).toEqual({ id: '123456789', password });
    expect(toasts).toEqual([]);
  });

  it('a changed key on the host side is only a toast', () => {
    const { state, toasts } = run(initialState, ['session', info({ viewer: false, state: 'ended', error: "This computer's key has changed" })]);
    expect(state.changedKey).toBeNull();
    expect(toasts).toEqual([{ text: "This computer's key has changed", ok: false }]);
  });

  it('queues prompts, one per session, a newer one replacing the older in place', () => {
    const { state } = run(initialState, ['prompt', prompt('a')], ['prompt', prompt('b')], ['prompt', prompt('a', 'Bob')]);
    expect(state.prompts.map((p) => [p.sid, p.viewerName])).toEqual([['a', 'Bob'], ['b', 'Ann']]);
  });

  it('collects chat lines and transfer reports per session', () => {
    const line = (text: string) => ({ mine: false, text, at: '2026-12-15T10:00:00Z' });
    const tr = (id: number, done: number) => ({ id, name: 'f', out: true, print: false, size: 10, done, state: 'going' });
    const { state } = run(
      initialState,
      ['chat', { sid: 'a', message: line('hi') }],
      ['chat', { sid: 'a', message: line('there') }],
      ['chat', { sid: 'b', message: line('x') }],
      ['transfer', { sid: 'a', transfer: tr(1, 2) }],
      ['transfer', { sid: 'a', transfer: tr(2, 0) }],
      ['transfer', { sid: 'a', transfer: tr(1, 9) }],
    );
    expect(state.chats.a.map((m) => m.text)).toEqual(['hi', 'there']);
    expect(state.chats.b).toHaveLength(1);
    expect(state.transfers.a[1].done).toBe(9);
    expect(Object.keys(state.transfers.a)).toEqual(['1', '2']);
  });

  it('keeps the newest print job and shows notices as error toasts', () => {
    const { state, toasts } = run(
      initialState,
      ['printjob', { sid: 'a', name: 'one.pdf', path: '/j/one.pdf' }],
      ['printjob', { sid: 'a', name: 'two.pdf', path: '/j/two.pdf' }],
      ['notice', { sid: 'a', text: 'Not allowed in this session.' }],
    );
    expect(state.printJob?.name).toBe('two.pdf');
    expect(toasts).toEqual([{ text: 'Not allowed in this session.', ok: false }]);
  });

  it.each([
    ['session', null],
    ['session', { state: 'ended' }],
    ['chat', { sid: 'a' }],
    ['transfer', { sid: 'a', transfer: 5 }],
    ['status', 'x'],
    ['unknown', {}],
  ])('ignores a malformed %s event', (name, payload) => {
    const { state, toasts } = run(initialState, [name, payload]);
    expect(state).toBe(initialState);
    expect(toasts).toEqual([]);
  });
});
