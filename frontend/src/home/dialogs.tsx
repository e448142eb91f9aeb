// The dialogs that the core can raise at any time, and the password dialog
// of the connect flow.
import { useState } from 'preact/hooks';
import { call, errorText } from '../bridge';
import { useApp } from '../ctx';
import { isolate, ltrID } from '../format';
import { t, tt } from '../i18n';
import { keyChanged } from '../state';
import { rightLabels, rightNames, type Prompt, type Rights } from '../types';
import { Dialog } from '../ui/dialog';
import { PasswordBox } from '../ui/PasswordBox';
import { toastError } from '../ui/toasts';

export function PasswordDialog({ id, onClose }: { id: string; onClose: () => void }) {
  const { connect } = useApp();
  const [password, setPassword] = useState('');
  const [running, setRunning] = useState(false);
  const submit = async () => {
    if (password === '' || running) return;
    setRunning(true);
    try {
      await connect(id, password);
    } finally {
      onClose();
    }
  };
  return (
    <Dialog
      title={tt('Connect to {1}', ltrID(id))}
      help={t('Type the password the other computer shows, or its fixed password.')}
      icon="key"
      onClose={onClose}
      onSubmit={submit}
      footer={
        <>
          <button type="button" class="button" onClick={onClose}>{t('Cancel')}</button>
          <button type="submit" class="button primary" disabled={password === '' || running} data-testid="password-ok">
            {t('Connect')}
          </button>
        </>
      }
    >
      <label class="field-label" for="connect-password">{t('Password')}</label>
      <PasswordBox id="connect-password" value={password} onInput={setPassword} autoFocus testid="password-input" />
    </Dialog>
  );
}

export function ChangedKeyDialog() {
  const { state, update, connect } = useApp();
  const wish = state.changedKey;
  if (!wish) return null;
  const close = () => update((s) => ({ ...s, changedKey: null }));
  return (
    <Dialog
      title={t(keyChanged)}
      help={t('The computer was set up again, or someone is in the middle. Check with its owner before you go on.')}
      icon="shield"
      danger
      testid="changed-key-dialog"
      onClose={close}
      footer={
        <>
          <button type="button" class="button" data-autofocus onClick={close}>{t('Cancel')}</button>
          <button
            type="button"
            class="button danger"
            data-testid="connect-anyway"
            onClick={() => {
              close();
              void connect(wish.id, wish.password, true);
            }}
          >
            {t('Connect anyway')}
          </button>
        </>
      }
    >
      <p class="mono-line">{tt('ID {1}', ltrID(wish.id))}</p>
    </Dialog>
  );
}

function PromptBody({ prompt, onDone }: { prompt: Prompt; onDone: () => void }) {
  const [rights, setRights] = useState<Rights>({ ...prompt.rights });
  const answer = (allow: boolean) => {
    call('Answer', prompt.sid, allow, rights).catch(() => {});
    onDone();
  };
  return (
    <Dialog
      title={t('Allow this connection?')}
      help={tt('{1} ({2}) wants to connect to this computer.', prompt.viewerName ? isolate(prompt.viewerName) : 'A computer', ltrID(prompt.viewerId))}
      icon="shield"
      testid="prompt"
      onClose={() => answer(false)}
      footer={
        <>
          <button type="button" class="button" data-testid="prompt-deny" onClick={() => answer(false)}>{t('Deny')}</button>
          <button type="button" class="button primary" data-testid="prompt-allow" onClick={() => answer(true)}>{t('Allow')}</button>
        </>
      }
    >
      {prompt.keyChanged && <p class="notice danger">{t(keyChanged)}</p>}
      <fieldset class="rights">
        <legend>{t('They may')}</legend>
        {rightNames.map((name) => (
          <label class="check" key={name}>
            <input type="checkbox" checked={rights[name]} onChange={(e) => setRights({ ...rights, [name]: e.currentTarget.checked })} />
            <span>{t(rightLabels[name])}</span>
          </label>
        ))}
      </fieldset>
      {!rights.control && <p class="hint">{t('Without Control the viewer can only watch.')}</p>}
      <div class="safety">
        <span class="field-label">{t('Safety code')}</span>
        <span class="safety-code" data-testid="prompt-safety-code">{prompt.safetyCode}</span>
        <span class="hint">{t('Check it matches on both screens.')}</span>
      </div>
    </Dialog>
  );
}

// The first open prompt; the next shows once it is answered.
export function PromptDialog() {
  const { state, update } = useApp();
  const prompt = state.prompts[0];
  if (!prompt) return null;
  const done = () => update((s) => ({ ...s, prompts: s.prompts.filter((p) => p.sid !== prompt.sid) }));
  return <PromptBody key={`${prompt.sid}:${prompt.safetyCode}:${prompt.viewerName}`} prompt={prompt} onDone={done} />;
}

export function PrintJobDialog() {
  const { state, update } = useApp();
  const [busy, setBusy] = useState(false);
  const job = state.printJob;
  if (!job) return null;
  const close = () => update((s) => (s.printJob === job ? { ...s, printJob: null } : s));
  const run = async (method: string, ...args: unknown[]) => {
    setBusy(true);
    try {
      await call(method, ...args);
      close();
    } catch (e) {
      toastError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Dialog
      key={job.path}
      title={t('A print job arrived')}
      help={job.name}
      icon="printer"
      onClose={close}
      footer={
        <>
          <button type="button" class="button" disabled={busy} onClick={() => run('SaveJob', job.path, t('Save'))}>{t('Save')}</button>
          <button type="button" class="button primary" disabled={busy} onClick={() => run('PrintJob', job.path)}>{t('Print')}</button>
        </>
      }
    >
      <p>{t('The remote computer printed to the Tazu Remote printer.')}</p>
    </Dialog>
  );
}
