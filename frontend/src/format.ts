// Display formats shared by every screen: IDs, file sizes.

// A nine-character ID shows as three groups of three; anything else unchanged.
export function formatID(id: string): string {
  if ([...id].length !== 9) return id;
  return `${id.slice(0, 3)} ${id.slice(3, 6)} ${id.slice(6)}`;
}

// Digits of a typed ID once spaces and hyphens are gone, or null when the
// rest is not nine digits with a first digit other than 0.
export function parseTypedID(text: string): string | null {
  const rest = text.replace(/[\s-]/g, '');
  return /^[1-9][0-9]{8}$/.test(rest) ? rest : null;
}

const units = ['B', 'KB', 'MB', 'GB', 'TB'];

export function formatSize(bytes: number): string {
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit++;
  }
  return unit === 0 ? `${Math.trunc(value)} B` : `${value.toFixed(1)} ${units[unit]}`;
}

// Text for the middle of a sentence in any writing direction: an ID always
// reads left to right, a name keeps its own direction.
export function ltrID(id: string): string {
  return `\u2066${formatID(id)}\u2069`;
}

export function isolate(text: string): string {
  return text === '' ? '' : `\u2068${text}\u2069`;
}
