import { reportFailure } from "../api/errors";
import { useAppStore } from "../store/app-store";

/** Runs an action the user started and waits for it. A failure shows the
 * text for its error code as a toast; a cancellation shows nothing. The
 * returned promise never rejects, so callers may await it or drop it. */
export async function runAction(work: Promise<unknown>): Promise<void> {
  try {
    await work;
  } catch (failure) {
    reportFailure(failure, useAppStore.getState().showToast);
  }
}
