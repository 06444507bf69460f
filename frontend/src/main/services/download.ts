/**
 * Hands a generated file to the user through the page's own download: a temporary object address
 * behind a link with a file name. In the application window the native side asks where to save
 * it; in a browser the browser's download takes over.
 */
/** How long the object address stays valid after the download began (the native side reads it at once). */
export const DOWNLOAD_URL_LIFETIME_MS = 60_000;

export function downloadBlob(blob: Blob, fileName: string): void {
  const url = URL.createObjectURL(blob);
  const link = document.createElement("a");
  link.href = url;
  link.download = fileName;
  link.rel = "noopener";
  link.style.display = "none";
  document.body.appendChild(link);
  try {
    link.click();
  } finally {
    link.remove();
    setTimeout(() => URL.revokeObjectURL(url), DOWNLOAD_URL_LIFETIME_MS);
  }
}
