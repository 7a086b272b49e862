import { reportFailure } from "../api/errors";
import { useAppStore } from "../store/app-store";

/** Shows a failed action as the toast: the text for its error code, with
 * the native message as detail; a cancellation shows nothing. */
export function toastFailure(failure: unknown): void {
  reportFailure(failure, useAppStore.getState().showToast);
}

/** Runs an action the user started and waits for it; a failure goes to
 * `toastFailure`. The returned promise never rejects, so callers may await
 * it or drop it. */
export async function runAction(work: Promise<unknown>): Promise<void> {
  try {
    await work;
  } catch (failure) {
    toastFailure(failure);
  }
}
