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

/** Reports a failure through `show` with the text for its code; a
 * cancellation is the user's own doing and is not reported. */
export function reportFailure(failure: unknown, show: (text: string) => void): void {
  if (!isCancelled(failure)) show(errorText(normalizeError(failure).code));
}
