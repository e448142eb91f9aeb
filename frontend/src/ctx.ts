// What every screen may reach: the page-wide state and the actions on it.
import { createContext } from 'preact';
import { isolate, ltrID } from './format';
import { useContext } from 'preact/hooks';
import { initialState, type PageState } from './state';

export interface Actions {
  state: PageState;
  update(change: (s: PageState) => PageState): void;
  // The connect flow of every screen: calls Connect with the codecs this
  // web view decodes and opens the session, or reports why not.
  connect(id: string, password: string, acceptChangedKey?: boolean): Promise<void>;
  // Opens the password dialog for an ID that passed the form's checks.
  askPassword(id: string): void;
  addToBook(id: string, name: string): void;
}

export const AppContext = createContext<Actions>({
  state: initialState,
  update: () => {},
  connect: async () => {},
  askPassword: () => {},
  addToBook: () => {},
});

export function useApp(): Actions {
  return useContext(AppContext);
}

// A peer as text inside a sentence: its name, or its ID when it has none.
export function peerLabel(name: string, id: string): string {
  return name !== '' ? isolate(name) : ltrID(id);
}
