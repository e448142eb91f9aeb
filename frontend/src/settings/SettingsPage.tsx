// This computer's settings: its name, unattended access, what it shares when
// it is the viewer, and the printer for remote printing.
import { useEffect, useState } from 'preact/hooks';
import { call, errorText } from '../bridge';
import { t } from '../i18n';
import { type Rights, rightLabels, rightNames } from '../types';
import { confirm } from '../ui/dialog';
import { Icon } from '../ui/icons';
import { PasswordBox } from '../ui/PasswordBox';
import { toastError, toastOk } from '../ui/toasts';

export interface ViewerPrefs {
  share_clipboard: boolean;
  accept_files: boolean;
}

export interface SettingsInfo {
  name: string;
  fixed: boolean;
  rights: Rights;
  printer: boolean;
  viewer: ViewerPrefs;
}

export function SettingsPage() {
  const [info, setInfo] = useState<SettingsInfo | null>(null);
  const load = () =>
    call<SettingsInfo>('Settings').then(
      (s) => s && typeof s === 'object' && setInfo(s),
      (e) => toastError(errorText(e)),
    );
  useEffect(() => void load(), []);

  // Every change: the call, then its confirmation and a fresh read.
  const save = async (method: string, args: unknown[], done: string): Promise<boolean> => {
    try {
      await call(method, ...args);
    } catch (e) {
      toastError(errorText(e));
      return false;
    }
    toastOk(done);
    await load();
    return true;
  };

  return (
    <section class="page settings" aria-labelledby="settings-title">
      <header class="page-head">
        <h1 id="settings-title">
          <Icon name="gear" size={24} /> {t('Settings')}
        </h1>
      </header>
      {info && (
        <div class="stack">
          <NameCard info={info} save={save} />
          <UnattendedCard info={info} save={save} />
          <ViewerCard info={info} save={save} />
          <PrinterCard info={info} save={save} />
        </div>
      )}
    </section>
  );
}

type Save = (method: string, args: unknown[], done: string) => Promise<boolean>;

function NameCard({ info, save }: { info: SettingsInfo; save: Save }) {
  // The fields keep what was typed when the settings are read again.
  const [name, setName] = useState(info.name);
  return (
    <section class="card" aria-labelledby="set-name">
      <h2 id="set-name">
        <Icon name="monitor" /> {t('This computer')}
      </h2>
      <form
        class="form"
        onSubmit={(e) => {
          e.preventDefault();
          void save('SetName', [name], 'Saved.');
        }}
      >
        <label class="field-label" for="settings-name">{t('Name')}</label>
        <input id="settings-name" type="text" maxLength={64} autoComplete="off" value={name} onInput={(e) => setName(e.currentTarget.value)} />
        <p class="hint">{t('The other computer sees this name when you connect.')}</p>
        <div class="form-actions">
          <button type="submit" class="button primary">{t('Save')}</button>
        </div>
      </form>
    </section>
  );
}

function UnattendedCard({ info, save }: { info: SettingsInfo; save: Save }) {
  const [password, setPassword] = useState('');
  const [repeat, setRepeat] = useState('');
  const [rights, setRights] = useState<Rights>({ ...info.rights });

  const submit = async (e: Event) => {
    e.preventDefault();
    const typed = [password, repeat];
    setPassword('');
    setRepeat('');
    await save('SetUnattended', [...typed, rights], 'Saved.');
  };
  const remove = async () => {
    const yes = await confirm({
      title: t('Remove fixed password?'),
      text: t('Only the one-time password works after that.'),
      label: t('Remove fixed password'),
    });
    if (yes) await save('RemoveUnattended', [], 'Removed.');
  };

  return (
    <section class="card" aria-labelledby="set-unattended">
      <h2 id="set-unattended">
        <Icon name="key" /> {t('Unattended access')}
      </h2>
      <p class="hint">{t('A fixed password lets you reach this computer when nobody is there to click Allow.')}</p>
      <form class="form" onSubmit={submit}>
        <label class="field-label" for="fixed-password">{t('Fixed password')}</label>
        <PasswordBox id="fixed-password" value={password} onInput={setPassword} autoComplete="new-password" placeholder={info.fixed ? '••••••••' : ''} testid="fixed-password" />
        <p class="hint">{t('At least 8 characters.')}</p>
        <label class="field-label" for="fixed-repeat">{t('Repeat password')}</label>
        <PasswordBox id="fixed-repeat" value={repeat} onInput={setRepeat} autoComplete="new-password" testid="fixed-repeat" />
        <div class="checks">
          {rightNames.map((r) => (
            <label class="check" key={r}>
              <input type="checkbox" checked={rights[r]} onChange={(e) => setRights({ ...rights, [r]: e.currentTarget.checked })} />
              {t(rightLabels[r])}
            </label>
          ))}
        </div>
        <div class="form-actions">
          <button type="submit" class="button primary">{t('Save')}</button>
          {info.fixed && (
            <button type="button" class="button" onClick={remove}>
              <Icon name="bin" size={16} /> {t('Remove fixed password')}
            </button>
          )}
        </div>
      </form>
    </section>
  );
}

function ViewerCard({ info, save }: { info: SettingsInfo; save: Save }) {
  const [prefs, setPrefs] = useState<ViewerPrefs>({ ...info.viewer });
  const box = (key: keyof ViewerPrefs, label: string) => (
    <label class="check">
      <input type="checkbox" checked={prefs[key]} onChange={(e) => setPrefs({ ...prefs, [key]: e.currentTarget.checked })} />
      {t(label)}
    </label>
  );
  return (
    <section class="card" aria-labelledby="set-viewer">
      <h2 id="set-viewer">
        <Icon name="connectOut" /> {t('When you connect to another computer')}
      </h2>
      <p class="hint">{t('The other computer decides what it allows. You can still keep these to yourself.')}</p>
      <form
        class="form"
        onSubmit={(e) => {
          e.preventDefault();
          void save('SetViewer', [prefs], 'Saved.');
        }}
      >
        {box('share_clipboard', 'Share my clipboard with it')}
        {box('accept_files', 'Accept files it sends me')}
        <div class="form-actions">
          <button type="submit" class="button primary">{t('Save')}</button>
        </div>
      </form>
    </section>
  );
}

function PrinterCard({ info, save }: { info: SettingsInfo; save: Save }) {
  return (
    <section class="card" aria-labelledby="set-printer">
      <h2 id="set-printer">
        <Icon name="printer" /> {t('Printing')}
      </h2>
      <p class="hint">{t('Print on this computer to the Tazu Remote printer during a session, and the viewer gets the job as a PDF to print or save.')}</p>
      <div class="form-actions">
        {info.printer ? (
          <button type="button" class="button" onClick={() => save('RemovePrinter', [], 'Removed.')}>
            <Icon name="bin" size={16} /> {t('Remove Tazu Remote printer')}
          </button>
        ) : (
          <button type="button" class="button primary" onClick={() => save('AddPrinter', [], 'Added.')}>
            <Icon name="plus" size={16} /> {t('Add Tazu Remote printer')}
          </button>
        )}
      </div>
    </section>
  );
}
