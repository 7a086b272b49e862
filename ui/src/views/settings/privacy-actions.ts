import { useState } from "react";
import { api } from "../../api/commands";
import { reportFailure } from "../../api/errors";
import type { BackupEvent } from "../../api/types";
import i18n from "../../i18n";
import { openFileDialog, saveFileDialog, type FileFilter } from "../../shell";
import { useAppStore } from "../../store/app-store";

/** The phrase `delete_local_user_data` compares against; the page sends it
 * once the user has typed the delete word of the interface language. */
export const DELETE_PHRASE = "DELETE-LOCAL-DATA";

export const BACKUP_FILE_NAME = "sorvi-backup.sbak";
const BACKUP_FILTERS: FileFilter[] = [{ name: "Sorvi", extensions: ["sbak"] }];

export interface BackupProgress {
  stage: string;
  done: number;
  total: number;
}

interface PrivacyForm {
  password: string;
  confirmReplace: boolean;
  deleteText: string;
}

const toast = (key: string) => useAppStore.getState().showToast(i18n.t(key as "settings.saved"));

/** The section's three actions, one at a time, with the form they read:
 * each checks its input before any dialog or call, reports a failure by its
 * code and leaves the form as it was, and reloads the status on success. */
export function useBackupActions(reloadStatus: () => void) {
  const [form, setFormState] = useState<PrivacyForm>({ password: "", confirmReplace: false, deleteText: "" });
  const [working, setWorking] = useState(false);
  const [progress, setProgress] = useState<BackupProgress | null>(null);
  const setForm = (change: Partial<PrivacyForm>) => setFormState((f) => ({ ...f, ...change }));
  const onEvent = (event: BackupEvent) => {
    if (event.type === "progress") setProgress({ stage: event.stage, done: event.done, total: event.total });
  };

  // Runs one action under the working flag; true when it succeeded.
  const work = async (run: () => Promise<unknown>): Promise<boolean> => {
    setWorking(true);
    try {
      await run();
      return true;
    } catch (failure) {
      reportFailure(failure, useAppStore.getState().showToast);
      return false;
    } finally {
      setWorking(false);
      setProgress(null);
    }
  };

  const passwordMissing = () => {
    if (form.password.trim() !== "") return false;
    toast("errors.password_required");
    return true;
  };

  const createBackup = async () => {
    if (passwordMissing()) return;
    const path = await saveFileDialog({ defaultPath: BACKUP_FILE_NAME, filters: BACKUP_FILTERS }).catch(() => null);
    if (!path) return;
    if (!(await work(() => api.createLocalBackup(path, form.password, onEvent)))) return;
    setForm({ password: "" });
    toast("settings.backupCreated");
    reloadStatus();
  };

  const restore = async () => {
    if (passwordMissing()) return;
    if (!form.confirmReplace) return toast("errors.existing_data");
    const picked = await openFileDialog({ multiple: false, filters: BACKUP_FILTERS }).catch(() => null);
    if (typeof picked !== "string") return;
    if (!(await work(() => api.restoreLocalBackup(picked, form.password, true, onEvent)))) return;
    setForm({ password: "", confirmReplace: false });
    toast("settings.restoreDone");
    await useAppStore.getState().reloadLocalData().catch(() => {});
    reloadStatus();
  };

  const deleteAll = async () => {
    if (form.deleteText.trim() !== i18n.t("settings.deleteWord")) return toast("errors.delete_cancelled");
    if (!(await work(() => api.deleteLocalUserData(DELETE_PHRASE)))) return;
    setForm({ deleteText: "" });
    toast("settings.deleteDone");
    // The sidebar must not keep listing what was just deleted.
    await useAppStore.getState().reloadLocalData().catch(() => {});
    reloadStatus();
  };

  return { form, setForm, working, progress, createBackup, restore, deleteAll };
}
