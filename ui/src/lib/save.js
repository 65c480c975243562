// Turning rejected saves into positioned issues and footer texts.
import { errorText } from './status.js';

/** Any rejection of a configuration-saving command as {page, key, pot, message}. */
export function normalizeIssue(error) {
  if (error === null || typeof error !== 'object' || !('message' in error)) {
    return { page: null, key: null, pot: null, message: errorText(error) };
  }
  const orNull = (v) => (v === undefined || v === null ? null : v);
  return {
    page: orNull(error.page),
    key: orNull(error.key),
    pot: orNull(error.pot),
    message: errorText(error.message)
  };
}

/** The footer text for a rejected save. */
export function saveErrorText(issue, pageNames) {
  if (issue.page !== null && issue.key !== null) {
    const name = pageNames[issue.page];
    const page = name ? name : `Página ${issue.page + 1}`;
    return `Não salvei: corrija a Tecla ${issue.key + 1} (${page}).`;
  }
  if (issue.pot !== null) return `Não salvei: corrija o Pot ${issue.pot + 1} (${issue.message}).`;
  return `Não salvei: ${issue.message}`;
}
