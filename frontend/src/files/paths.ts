// Folder paths of the other computer, which may use slashes or backslashes.

// The folder above `path`, or '' (the starting points) when `path` is the
// root of a drive or has nothing above it.
export function parentPath(path: string): string {
  const trimmed = /[\\/]$/.test(path) ? path.slice(0, -1) : path;
  const cut = Math.max(trimmed.lastIndexOf('/'), trimmed.lastIndexOf('\\'));
  let parent = cut < 0 ? trimmed : trimmed.slice(0, cut);
  if (/^[A-Za-z]:$/.test(parent)) parent += '\\';
  return parent === path ? '' : parent;
}
