// What the file-transfer page shows of the sessions and their transfers.
import { formatSize } from '../format';
import type { PageState } from '../state';
import type { Info, TransferEvent } from '../types';

// Connected sessions that allow files, in either role.
export function fileSessions(sessions: Record<string, Info>): Info[] {
  return Object.values(sessions).filter((s) => s.state === 'connected' && s.rights.files);
}

// The session picked on the page, or the first one that counts.
export function chosenSession(state: PageState): Info | null {
  const list = fileSessions(state.sessions);
  return list.find((s) => s.sid === state.filesSession) ?? list[0] ?? null;
}

// The session's file transfers (print jobs have their own dialog), by id.
export function transferRows(reports: Record<number, TransferEvent> | undefined): TransferEvent[] {
  return Object.values(reports ?? {})
    .filter((ev) => !ev.print)
    .sort((a, b) => a.id - b.id);
}

export function stateLabel(ev: TransferEvent): string {
  switch (ev.state) {
    case 'going':
      return ev.out ? 'Sending' : 'Receiving';
    case 'done':
      return 'Done';
    case 'failed':
      return 'Failed';
    default:
      return 'Cancelled';
  }
}

export function progressText(ev: TransferEvent): string {
  return `${formatSize(ev.done)} / ${formatSize(ev.size)}`;
}
