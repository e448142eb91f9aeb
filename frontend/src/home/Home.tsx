// The home page: this computer's ID and password for the person helping,
// and the form that connects to another computer.
import { useRef, useState } from 'preact/hooks';
import { BookCard } from '../book/BookCard';
import { call } from '../bridge';
import { useApp } from '../ctx';
import { formatID, parseTypedID } from '../format';
import { t } from '../i18n';
import { copyText } from '../ui/copy';
import { Icon } from '../ui/icons';
import { toastError } from '../ui/toasts';

// The checks of the connect form before the password is asked for.
export function checkThenAsk(typed: string, ownID: string, askPassword: (id: string) => void): void {
  const id = parseTypedID(typed);
  if (!id) return toastError('An ID is 9 digits');
  if (id === ownID) return toastError("That's your own ID");
  askPassword(id);
}

export function Home() {
  const { state, askPassword } = useApp();
  const status = state.status;
  const idRef = useRef<HTMLSpanElement>(null);
  const [typed, setTyped] = useState('');
  const ownID = status?.id ?? '';

  const submit = (e: Event) => {
    e.preventDefault();
    checkThenAsk(typed, ownID, askPassword);
  };

  return (
    <section class="page home" aria-labelledby="home-title">
      <header class="page-head">
        <h1 id="home-title">{t('Remote desktop')}</h1>
        <p class="lead">{t("Share your ID to get help, or type someone's ID to help them.")}</p>
      </header>
      <div class="cards">
        <section class="card" aria-labelledby="this-computer">
          <h2 id="this-computer">
            <Icon name="monitor" /> {t('This computer')}
          </h2>
          <div class="kv">
            <span class="field-label">{t('Your ID')}</span>
            <div class="kv-row">
              <span class="big-id" ref={idRef} data-testid="home-id">{ownID ? formatID(ownID) : '— — —'}</span>
              <button type="button" class="button small" disabled={!ownID} onClick={() => copyText(ownID, idRef.current)}>
                <Icon name="copy" size={16} /> {t('Copy')}
              </button>
            </div>
          </div>
          <div class="kv">
            <span class="field-label">{t('Password')}</span>
            <div class="kv-row">
              <span class="big-password" data-testid="home-password">{status?.password ?? ''}</span>
              <button type="button" class="button small" data-testid="new-password" onClick={() => call('NewPassword').catch(() => {})}>
                <Icon name="refresh" size={16} /> {t('New password')}
              </button>
            </div>
          </div>
          <p class="hint">
            {t('A new password is made after each session.')} {t(status?.unattended ? 'Unattended access: on' : 'Unattended access: off')}
          </p>
        </section>
        <section class="card" aria-labelledby="connect-title">
          <h2 id="connect-title">
            <Icon name="mark" /> {t('Connect to a computer')}
          </h2>
          <form onSubmit={submit} class="connect-form">
            <label class="field-label" for="connect-id">{t('Connect to')}</label>
            <div class="kv-row">
              <input
                id="connect-id"
                class="id-input"
                type="text"
                inputMode="numeric"
                autoComplete="off"
                spellcheck={false}
                placeholder="123 456 789"
                value={typed}
                onInput={(e) => setTyped(e.currentTarget.value)}
                data-testid="connect-id"
              />
              <button type="submit" class="button primary" disabled={!status?.online} data-testid="connect-button">
                {t('Connect')}
              </button>
            </div>
            <p class="hint">{t('They see a prompt and choose what you may do.')}</p>
          </form>
        </section>
      </div>
      <BookCard />
    </section>
  );
}
