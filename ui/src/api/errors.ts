import { errorText } from "../i18n";
import type { ErrorRecord } from "./types";

/** Turns any rejection into the error record `{code, message}`. A value that
 * already has both `code` and `message` is that record and is returned as it
 * is; anything else becomes code "error" with the value's text form. */
export function normalizeError(value: unknown): ErrorRecord {
  if (typeof value === "object" && value !== null && "code" in value && "message" in value) {
    return value as ErrorRecord;
  }
  return { code: "error", message: String(value) };
}

/** True for the failure of work the user stopped (a reply or a download);
 * such a failure is no error and is never shown. */
export function isCancelled(value: unknown): boolean {
  return normalizeError(value).code === "cancelled";
}

/** The error record of a line that the native side stored as
 * "<code>: <message>" (a document's error); a line without a code prefix
 * is a message of code "error". */
export function errorFromLine(line: string): ErrorRecord {
  const code = /^([a-z_]+): /.exec(line)?.[1];
  return code ? { code, message: line } : { code: "error", message: line };
}

/** What a person reads of a failure: the text for its code from the tables
 * of the interface's language, and the native message only as detail. */
export function failureText(failure: unknown): { text: string; detail: string | null } {
  const { code, message } = normalizeError(failure);
  const detail = message && message !== code ? message : null;
  return { text: errorText(code), detail };
}

/** The one way a failure is reported: through `show`, with the text for its
 * code and the native message as detail. A cancellation is the user's own
 * doing and is not reported. */
export function reportFailure(failure: unknown, show: (text: string, detail: string | null) => void): void {
  if (isCancelled(failure)) return;
  const { text, detail } = failureText(failure);
  show(text, detail);
}
