import { useState } from 'preact/hooks';
import { t } from '../i18n';
import { Icon } from './icons';

// A password field with a button that shows or hides what is typed.
export function PasswordBox(props: {
  id: string;
  value: string;
  onInput: (v: string) => void;
  autoFocus?: boolean;
  autoComplete?: string;
  testid?: string;
  placeholder?: string;
}) {
  const [shown, setShown] = useState(false);
  const label = shown ? t('Hide') : t('Show');
  return (
    <div class="password-box">
      <input
        id={props.id}
        type={shown ? 'text' : 'password'}
        value={props.value}
        onInput={(e) => props.onInput(e.currentTarget.value)}
        autoComplete={props.autoComplete ?? 'off'}
        autoCapitalize="off"
        placeholder={props.placeholder}
        spellcheck={false}
        data-autofocus={props.autoFocus ? true : undefined}
        data-testid={props.testid}
      />
      <button type="button" class="icon-button" aria-label={label} title={label} aria-pressed={shown} onClick={() => setShown(!shown)}>
        <Icon name={shown ? 'eyeOff' : 'eye'} />
      </button>
    </div>
  );
}
