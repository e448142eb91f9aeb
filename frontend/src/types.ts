// Records exchanged with the core, as it sends them.

export interface Rights {
  control: boolean;
  files: boolean;
  clipboard: boolean;
  sound: boolean;
  print: boolean;
  restart: boolean;
}

export const rightNames: (keyof Rights)[] = ['control', 'files', 'clipboard', 'sound', 'print', 'restart'];

export const rightLabels: Record<keyof Rights, string> = {
  control: 'Control',
  files: 'Files',
  clipboard: 'Clipboard',
  sound: 'Sound',
  print: 'Print',
  restart: 'Restart',
};

export interface StatusInfo {
  id: string;
  online: boolean;
  server: boolean;
  password: string;
  name: string;
  unattended: boolean;
}

export interface Display {
  id: string;
  name: string;
  x: number;
  y: number;
  width: number;
  height: number;
  primary: boolean;
}

export type SessionState = 'ringing' | 'waiting' | 'connected' | 'ended';

export interface Info {
  sid: string;
  viewer: boolean;
  peerId: string;
  peerName: string;
  state: SessionState;
  safetyCode: string;
  relayed: boolean;
  rtt: number;
  rights: Rights;
  displays: Display[] | null;
  display: string;
  codec: string;
  sound: boolean;
  started: string;
  error?: string;
}

export interface Prompt {
  sid: string;
  viewerId: string;
  viewerName: string;
  safetyCode: string;
  keyChanged: boolean;
  rights: Rights;
}

export interface ChatMessage {
  mine: boolean;
  text: string;
  at: string;
}

export interface TransferEvent {
  id: number;
  name: string;
  out: boolean;
  print: boolean;
  size: number;
  done: number;
  state: 'going' | 'done' | 'failed' | 'cancelled';
  path?: string;
  error?: string;
}

export interface PrintJob {
  sid: string;
  name: string;
  path: string;
}
