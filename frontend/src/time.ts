// Times as the page shows them: in the page's language (English as British
// English), always on the 12-hour clock. Times arrive as RFC 3339 text; a
// text that is not a date shows unchanged.

function locale(code: string): string {
  return code === 'en' ? 'en-GB' : code;
}

function parse(text: string): Date | null {
  if (!/^\d{4}-\d{2}-\d{2}T/.test(text)) return null;
  const d = new Date(text);
  return Number.isNaN(d.getTime()) ? null : d;
}

const clock: Intl.DateTimeFormatOptions = { hour: 'numeric', minute: '2-digit', hourCycle: 'h12' };

export function formatTime(text: string, code: string): string {
  const d = parse(text);
  return d ? d.toLocaleTimeString(locale(code), clock) : text;
}

export function formatDateTime(text: string, code: string): string {
  const d = parse(text);
  if (!d) return text;
  return d.toLocaleString(locale(code), { day: 'numeric', month: 'short', year: 'numeric', ...clock });
}

// The time alone for today, day and month with the time within this year,
// else the full date and time.
export function formatStamp(text: string, code: string, now: Date = new Date()): string {
  const d = parse(text);
  if (!d) return text;
  if (d.getFullYear() === now.getFullYear() && d.getMonth() === now.getMonth() && d.getDate() === now.getDate()) {
    return formatTime(text, code);
  }
  if (d.getFullYear() === now.getFullYear()) {
    return d.toLocaleString(locale(code), { day: 'numeric', month: 'short', ...clock });
  }
  return formatDateTime(text, code);
}
