// Long lists are shown a page at a time.

export interface Slice {
  page: number; // counted from 0, kept within range
  pages: number;
  from: number; // index of the first row shown
  to: number; // index after the last row shown
}

export function slice(rows: number, perPage: number, wanted: number): Slice {
  const pages = Math.max(1, Math.ceil(rows / perPage));
  const page = Math.min(pages - 1, Math.max(0, Math.trunc(wanted) || 0));
  const from = page * perPage;
  return { page, pages, from, to: Math.min(rows, from + perPage) };
}
