// The self-update state, apart from the application store: what the last check
// found, and the download's progress while an update installs.
import { create } from "zustand";
import { normalizeError } from "../api/errors";
import {
  appVersion,
  checkForUpdate,
  closeResource,
  downloadAndInstall,
  isShell,
  restartApp,
  type UpdateEvent,
  type UpdateHandle,
} from "../shell";

export type UpdateStatus = "idle" | "checking" | "latest" | "available" | "downloading" | "error";

export interface UpdaterState {
  status: UpdateStatus;
  currentVersion: string;
  version: string;
  notes: string;
  /** Percent, or null while the download has announced no total size. */
  progress: number | null;
  error: string;
  /** The failure's error code ("error" when it had none). */
  errorCode: string;
  errorKind: "" | "check" | "install";
  check: (silent: boolean) => Promise<void>;
  install: () => Promise<void>;
}

// The handle of the update the last check found, and whether a check or an
// install runs now: the two never overlap.
let pendingUpdate: UpdateHandle | null = null;
let updaterBusy = false;

/** Takes the found update out of its slot and releases its native handle; a
 * failure to release is of no consequence to the page. */
export function releasePendingUpdate(): void {
  const held = pendingUpdate;
  pendingUpdate = null;
  if (held) closeResource(held.rid).catch(() => {});
}

function failureText(failure: unknown): string {
  if (failure instanceof Error) return failure.message;
  if (typeof failure === "object" && failure !== null && "message" in failure) {
    return String((failure as { message: unknown }).message);
  }
  return String(failure);
}

/** Counts the download's events into a percentage, or null without a total. */
export function progressCounter(): (event: UpdateEvent) => number | null | undefined {
  let total = 0;
  let received = 0;
  return (event) => {
    if (event.event === "Started") {
      total = event.data.contentLength ?? 0;
      return total > 0 ? 0 : null;
    }
    if (event.event === "Progress") {
      received += event.data.chunkLength;
      return total > 0 ? Math.min(100, (received / total) * 100) : null;
    }
    return undefined;
  };
}

function restartsAfterInstall(): boolean {
  return !navigator.userAgent.toLowerCase().includes("windows");
}

const initialState = {
  status: "idle" as UpdateStatus,
  currentVersion: "",
  version: "",
  notes: "",
  progress: null,
  error: "",
  errorCode: "",
  errorKind: "" as const,
};

export const useUpdaterStore = create<UpdaterState>()((set) => ({
  ...initialState,

  check: async (silent) => {
    if (!isShell() || updaterBusy) return;
    updaterBusy = true;
    set({ status: "checking", error: "", errorKind: "", progress: null });
    try {
      releasePendingUpdate();
      const update = await checkForUpdate();
      if (!update) {
        set({ status: "latest", version: "", notes: "" });
      } else {
        pendingUpdate = update;
        set({
          status: "available",
          version: update.version,
          notes: update.body ?? "",
          currentVersion: update.currentVersion,
        });
      }
    } catch (failure) {
      releasePendingUpdate();
      if (silent) set({ status: "idle" });
      else set({ status: "error", errorKind: "check", error: failureText(failure), errorCode: normalizeError(failure).code });
    } finally {
      updaterBusy = false;
    }
  },

  install: async () => {
    if (!pendingUpdate || updaterBusy) return;
    updaterBusy = true;
    set({ status: "downloading", progress: null, error: "", errorKind: "" });
    const count = progressCounter();
    try {
      await downloadAndInstall(pendingUpdate.rid, (event) => {
        const progress = count(event);
        if (progress !== undefined) set({ progress });
      });
      pendingUpdate = null;
      if (restartsAfterInstall()) await restartApp();
    } catch (failure) {
      set({ status: "error", errorKind: "install", error: failureText(failure), errorCode: normalizeError(failure).code });
    } finally {
      updaterBusy = false;
    }
  },
}));

/** Reads the running version into the store when the page runs in the shell;
 * without an answer the version line stays away. */
export function loadCurrentVersion(): void {
  if (!isShell()) return;
  appVersion().then(
    (version) => useUpdaterStore.setState({ currentVersion: version }),
    () => {},
  );
}

/** Puts the update state back to the page's start (for tests). */
export function resetUpdaterStore(): void {
  pendingUpdate = null;
  updaterBusy = false;
  useUpdaterStore.setState(initialState);
}
