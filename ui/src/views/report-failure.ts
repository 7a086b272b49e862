import { normalizeError } from "../api/errors";
import { useAppStore } from "../store/app-store";

/** Shows a failed action's error record `message` as the toast; the view
 * itself stays as it was. */
export function toastFailure(failure: unknown): void {
  useAppStore.getState().showToast(normalizeError(failure).message);
}
