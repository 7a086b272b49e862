import { api, modelKey } from "../api/commands";
import { normalizeError } from "../api/errors";
import type { DownloadSlice, DownloadState, SliceCreator } from "./types";

/** The last part of a path, after its last slash or backslash. */
export const fileName = (path: string) => path.slice(Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\")) + 1);

const FRESH: DownloadState = { stage: "downloading", downloaded: 0, total: 0, bytesPerSec: 0 };

export const createDownloadSlice: SliceCreator<DownloadSlice> = (set, get) => {
  /** Merges a patch over the entry (or over a fresh one); null removes it. */
  const patch = (key: string, change: Partial<DownloadState> | null) =>
    set((s) => {
      const downloads = { ...s.downloads };
      if (change === null) delete downloads[key];
      else downloads[key] = { ...(downloads[key] ?? FRESH), ...change };
      return { downloads };
    });

  return {
    downloads: {},

    startDownload: async (modelId, quant) => {
      const key = modelKey(modelId, quant);
      // A retry keeps the failed attempt's counts until the first progress event.
      patch(key, { stage: "downloading" });
      try {
        await api.downloadModel(modelId, quant, (event) => {
          if (event.type === "progress") {
            patch(key, {
              stage: "downloading",
              downloaded: event.downloaded,
              total: event.total,
              bytesPerSec: event.bytesPerSec,
            });
          } else if (event.type === "verifying") {
            patch(key, { stage: "verifying" });
          }
          // The outcome is read from the call itself, not from its events.
        });
        patch(key, null);
        await get().refreshModels(false);
        return true;
      } catch (failure) {
        const error = normalizeError(failure);
        patch(key, error.code === "cancelled" ? null : { stage: "error", error: error.message });
        return false;
      }
    },

    cancelDownload: async (key) => {
      // The entry goes when the running download ends as cancelled.
      await api.cancelDownload(key);
    },

    importing: null,

    importModel: async (path) => {
      // One copy at a time: a second import while one runs is not started.
      if (get().importing !== null) return null;
      set({ importing: fileName(path) });
      try {
        const model = await api.importModel(path);
        await get().refreshModels(false);
        return model;
      } finally {
        set({ importing: null });
      }
    },

    deleteModel: async (key) => {
      await api.deleteModel(key);
      await get().refreshModels(false);
    },
  };
};
