// The application's one store of shared state, built from slices: settings and
// page state, model downloads, and conversations with the streamed reply.
import { create } from "zustand";
import { clearToastTimer, createAppSlice } from "./app-slice";
import { createChatSlice } from "./chat-slice";
import { createDownloadSlice } from "./download-slice";
import type { AppState } from "./types";

export type { AppState, DownloadState, StreamState, View } from "./types";

export const useAppStore = create<AppState>()((...slice) => ({
  ...createAppSlice(...slice),
  ...createDownloadSlice(...slice),
  ...createChatSlice(...slice),
}));

/** Puts the store back to its first state (the page's start). */
export function resetAppStore(): void {
  clearToastTimer();
  useAppStore.setState(useAppStore.getInitialState(), true);
}
