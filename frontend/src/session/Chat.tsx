// The chat panel of a session: its lines by time, and a one-line form.
import { useEffect, useRef, useState } from 'preact/hooks';
import { call, errorText } from '../bridge';
import { currentLanguage, t } from '../i18n';
import { formatTime } from '../time';
import type { ChatMessage } from '../types';
import { Icon } from '../ui/icons';
import { toastError } from '../ui/toasts';

export function ChatPanel({ sid, messages }: { sid: string; messages: ChatMessage[] }) {
  const [text, setText] = useState('');
  const [busy, setBusy] = useState(false);
  const listRef = useRef<HTMLOListElement>(null);
  const sorted = [...messages].sort((a, b) => (a.at < b.at ? -1 : a.at > b.at ? 1 : 0));

  useEffect(() => {
    const list = listRef.current;
    if (list) list.scrollTop = list.scrollHeight;
  }, [messages.length]);

  const send = async (e: Event) => {
    e.preventDefault();
    if (text.trim() === '' || busy) return;
    setBusy(true);
    try {
      await call('Chat', sid, text);
      setText('');
    } catch (err) {
      toastError(errorText(err));
    } finally {
      setBusy(false);
    }
  };

  return (
    <div class="chat">
      {sorted.length === 0 ? (
        <p class="chat-empty">{t('No messages yet.')}</p>
      ) : (
        <ol class="chat-lines" ref={listRef}>
          {sorted.map((m, i) => (
            <li key={i} class={m.mine ? 'mine' : 'theirs'}>
              <span class="chat-text">{m.text}</span>
              <time class="chat-time" dateTime={m.at}>{formatTime(m.at, currentLanguage())}</time>
            </li>
          ))}
        </ol>
      )}
      <form class="chat-form" onSubmit={send}>
        <label class="visually-hidden" for={`chat-${sid}`}>{t('Message')}</label>
        <input
          id={`chat-${sid}`}
          type="text"
          maxLength={4000}
          autoComplete="off"
          placeholder={t('Message')}
          value={text}
          onInput={(e) => setText(e.currentTarget.value)}
        />
        <button type="submit" class="button primary" disabled={busy}>
          <Icon name="send" size={16} /> {t('Send')}
        </button>
      </form>
    </div>
  );
}
