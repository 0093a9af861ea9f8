// Saves a text as a download of the page, through a temporary link that is
// clicked and removed at once. The host puts it in the user's downloads
// folder under the name given, or a numbered one when that is taken.

/** What a view says for a moment after a save, so the user knows where to look. */
export const SAVED_NOTICE = 'Saved to your Downloads folder';
export const SAVED_NOTICE_MS = 4000;

export function saveTextFile(name: string, text: string) {
  const url = URL.createObjectURL(new Blob([text], { type: 'text/plain;charset=utf-8' }));
  const link = document.createElement('a');
  link.href = url;
  link.download = name;
  link.style.display = 'none';
  document.body.appendChild(link);
  link.click();
  link.remove();
  // The download has taken its copy once the click was handled.
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}
