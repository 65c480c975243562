// The file-open dialog as the key panel uses it: one file, no folders.
import { openFileDialog } from './bridge.js';

/** The chosen path; null when the dialog was cancelled, failed, or answered anything but text. */
export async function chooseFile(filters = []) {
  try {
    const path = await openFileDialog({ multiple: false, directory: false, filters });
    return typeof path === 'string' ? path : null;
  } catch {
    return null;
  }
}
