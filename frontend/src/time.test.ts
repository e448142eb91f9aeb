import { describe, expect, it } from 'vitest';
import { formatDateTime, formatStamp, formatTime } from './time';

// The test run sets TZ=UTC (vite.config.ts).
const now = new Date('2026-12-15T18:00:00Z');

describe('time formats', () => {
  it.each([
    ['2026-12-15T14:05:09.123456+00:00', 'en', /^2:05\s?pm$/i],
    ['2026-12-15T16:05:09.5+02:00', 'en', /^2:05\s?pm$/i],
    ['2026-12-15T00:30:00Z', 'de', /^12:30\s?AM$/i],
  ])('time of %s in %s', (text, code, want) => expect(formatTime(text, code)).toMatch(want));

  it('shows date and time with a short month name', () => {
    expect(formatDateTime('2025-03-04T09:07:00Z', 'en')).toMatch(/^4 Mar 2025,? 9:07\s?am$/i);
  });

  it.each([
    ['2026-12-15T09:07:00Z', /^9:07\s?am$/i],
    ['2026-03-04T09:07:00Z', /^4 Mar,? 9:07\s?am$/i],
    ['2025-03-04T09:07:00Z', /^4 Mar 2025,? 9:07\s?am$/i],
  ])('relative stamp of %s', (text, want) => expect(formatStamp(text, 'en', now)).toMatch(want));

  it.each(['', 'yesterday', '2026-13-45T99:00:00Z', '12:00'])('%j is not a date and shows unchanged', (text) => {
    expect(formatTime(text, 'en')).toBe(text);
    expect(formatDateTime(text, 'en')).toBe(text);
    expect(formatStamp(text, 'en', now)).toBe(text);
  });
});
