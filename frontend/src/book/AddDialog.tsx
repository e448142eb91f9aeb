// Saves a computer in the address book under a name.
import { useState } from 'preact/hooks';
import { call, errorText } from '../bridge';
import { t } from '../i18n';
import { Dialog } from '../ui/dialog';
import { toastError } from '../ui/toasts';

export function AddDialog(props: { id: string; name: string; onClose: () => void; onAdded?: () => void }) {
  const [id, setId] = useState(props.id);
  const [name, setName] = useState(props.name);
  const [busy, setBusy] = useState(false);
  const save = async () => {
    setBusy(true);
    try {
      await call('AddToBook', id, name);
      props.onAdded?.();
      props.onClose();
    } catch (e) {
      toastError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Dialog
      title={t('Add to address book')}
      icon="book"
      onClose={props.onClose}
      onSubmit={save}
      footer={
        <>
          <button type="button" class="button" onClick={props.onClose}>{t('Cancel')}</button>
          <button type="submit" class="button primary" disabled={busy}>{t('Save')}</button>
        </>
      }
    >
      <label class="field-label" for="add-id">{t('ID')}</label>
      <input id="add-id" type="text" inputMode="numeric" autoComplete="off" value={id} onInput={(e) => setId(e.currentTarget.value)} />
      <label class="field-label" for="add-name">{t('Name')}</label>
      <input id="add-name" type="text" maxLength={64} autoComplete="off" value={name} onInput={(e) => setName(e.currentTarget.value)} />
    </Dialog>
  );
}
