// Texts of the page that the language files do not hold yet. They show in
// English through the same translation, and move into the language files
// with the next round of translations.
export const pendingTexts = {
  typeClipboard: 'Type clipboard text',
  clipboardUnreadable: "The clipboard can't be read.",
  clipboardEmpty: 'The clipboard holds no text.',
} as const;
