import { toastError, toastOk } from './toasts';

// Puts text on the clipboard: the web view's clipboard first, then a hidden
// read-only field and the copy command. On failure the text on the page
// (`shown`) is selected so the user can copy it by hand.
export async function copyText(text: string, shown?: Element | null): Promise<void> {
  if (await tryCopy(text)) {
    toastOk('Copied to the clipboard');
    return;
  }
  toastError("Couldn't copy — select the text and press Ctrl+C");
  if (shown) {
    const range = document.createRange();
    range.selectNodeContents(shown);
    const sel = window.getSelection();
    sel?.removeAllRanges();
    sel?.addRange(range);
  }
}

async function tryCopy(text: string): Promise<boolean> {
  try {
    if (navigator.clipboard?.writeText) {
      await navigator.clipboard.writeText(text);
      return true;
    }
  } catch {
    // fall through to the copy command
  }
  const field = document.createElement('textarea');
  field.value = text;
  field.readOnly = true;
  field.setAttribute('aria-hidden', 'true');
  field.style.position = 'fixed';
  field.style.opacity = '0';
  field.style.insetInlineStart = '-9999px';
  document.body.appendChild(field);
  try {
    field.select();
    return document.execCommand('copy');
  } catch {
    return false;
  } finally {
    field.remove();
  }
}
