// The page-wide state and how each event of the core changes it. The
// function is pure: it returns the next state and the toasts to show, so
// the top-level component applies both and tests can read them directly.

import type { ChatMessage, Info, PrintJob, Prompt, StatusInfo, TransferEvent } from './types';

export type PageName = 'home' | 'book' | 'recent' | 'files' | 'settings';

export interface Attempt {
  id: string;
  password: string;
}

export interface PageState {
  page: PageName;
  openSession: string | null;
  filesSession: string | null; // the session chosen on the file-transfer page
  status: StatusInfo | null;
  sessions: Record<string, Info>;
  chats: Record<string, ChatMessage[]>;
  transfers: Record<string, Record<number, TransferEvent>>;
  prompts: Prompt[];
  printJob: PrintJob | null;
  changedKey: Attempt | null;
  hostChat: string | null;
  lastAttempt: Attempt | null;
}

export interface ToastWish {
  text: string; // English; translated when shown
  ok: boolean;
}

export const initialState: PageState = {
  page: 'home',
  openSession: null,
  filesSession: null,
  status: null,
  sessions: {},
  chats: {},
  transfers: {},
  prompts: [],
  printJob: null,
  changedKey: null,
  hostChat: null,
  lastAttempt: null,
};

export const keyChanged = "This computer's key has changed";
export const peerEnded = 'The other computer ended the session';

const digits = (s: string) => s.replace(/\D/g, '');

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

export function applyEvent(state: PageState, name: string, payload: unknown): { state: PageState; toasts: ToastWish[] } {
  const toasts: ToastWish[] = [];
  let next = state;
  switch (name) {
    case 'status':
      if (isObject(payload)) next = { ...state, status: payload as unknown as StatusInfo };
      break;
    case 'password':
      if (state.status && typeof payload === 'string') next = { ...state, status: { ...state.status, password: payload } };
      break;
    case 'session': {
      if (!isObject(payload) || typeof payload.sid !== 'string') break;
      const info = payload as unknown as Info;
      if (info.state !== 'ended') {
        next = { ...state, sessions: { ...state.sessions, [info.sid]: info } };
        break;
      }
      const { [info.sid]: _gone, ...sessions } = state.sessions;
      next = { ...state, sessions, prompts: state.prompts.filter((p) => p.sid !== info.sid) };
      if (info.viewer && info.error === keyChanged) {
        const last = state.lastAttempt;
        const password = last && digits(last.id) === digits(info.peerId) ? last.password : '';
        next = { ...next, changedKey: { id: info.peerId, password } };
      } else if (info.error) {
        toasts.push({ text: info.error, ok: info.error === peerEnded });
      }
      break;
    }
    case 'prompt': {
      if (!isObject(payload) || typeof payload.sid !== 'string') break;
      const prompt = payload as unknown as Prompt;
      const at = state.prompts.findIndex((p) => p.sid === prompt.sid);
      const prompts = at >= 0 ? state.prompts.map((p, i) => (i === at ? prompt : p)) : [...state.prompts, prompt];
      next = { ...state, prompts };
      break;
    }
    case 'chat': {
      if (!isObject(payload) || typeof payload.sid !== 'string' || !isObject(payload.message)) break;
      const sid = payload.sid;
      const list = state.chats[sid] ?? [];
      next = { ...state, chats: { ...state.chats, [sid]: [...list, payload.message as unknown as ChatMessage] } };
      break;
    }
    case 'transfer': {
      if (!isObject(payload) || typeof payload.sid !== 'string' || !isObject(payload.transfer)) break;
      const sid = payload.sid;
      const ev = payload.transfer as unknown as TransferEvent;
      next = { ...state, transfers: { ...state.transfers, [sid]: { ...state.transfers[sid], [ev.id]: ev } } };
      break;
    }
    case 'printjob':
      if (isObject(payload) && typeof payload.path === 'string') next = { ...state, printJob: payload as unknown as PrintJob };
      break;
    case 'notice':
      if (isObject(payload) && typeof payload.text === 'string') toasts.push({ text: payload.text, ok: false });
      break;
  }
  return { state: next, toasts };
}

// The answers of Status and Sessions at start.
export function withSessions(state: PageState, list: Info[]): PageState {
  const sessions: Record<string, Info> = {};
  for (const info of list) if (info.state !== 'ended') sessions[info.sid] = info;
  return { ...state, sessions };
}
