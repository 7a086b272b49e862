import { messageDialog } from "../../shell";

/** Asks a yes/no question in the native warning dialog. True only when the
 * user pressed Yes; No, a dismissed dialog or a failing dialog give false, so
 * nothing destructive happens without a clear Yes. */
export async function confirmAction(message: string): Promise<boolean> {
  try {
    return (await messageDialog(message)) === "Yes";
  } catch {
    return false;
  }
}
