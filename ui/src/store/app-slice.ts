import { api, applyTheme, DARK_QUERY } from "../api/commands";
import { setLanguage } from "../i18n";
import type { AppSlice, SliceCreator } from "./types";

export const TOAST_MS = 4000;

/** The conversations the start loads: more than the sidebar shows on the
 * tallest screen. A long history is loaded whole only once these are drawn
 * (the sidebar asks for the rest), so the window does not wait for it. */
export const FIRST_CONVERSATIONS = 60;

// One toast timer for the whole page: a new toast replaces the old one and is
// shown for its own full time.
let toastTimer: ReturnType<typeof setTimeout> | undefined;

export function clearToastTimer(): void {
  clearTimeout(toastTimer);
  toastTimer = undefined;
}

function applyLanguageAndTheme(settings: Record<string, string>): void {
  setLanguage(settings.language || "ar");
  applyTheme(settings.theme || "system");
}

export const createAppSlice: SliceCreator<AppSlice> = (set, get) => ({
  ready: false,
  view: "chat",
  settings: {},
  hardware: null,
  catalog: null,
  installed: [],
  toast: null,
  toastDetail: null,

  init: async () => {
    const settings = await api.getSettings();
    applyLanguageAndTheme(settings);
    // "system" follows the operating system while the program runs.
    if (typeof window.matchMedia === "function") {
      window
        .matchMedia(DARK_QUERY)
        .addEventListener("change", () => applyTheme(get().settings.theme || "system"));
    }
    const [hardware, catalog, installed, conversations, assistants] = await Promise.all([
      api.getHardwareInfo(),
      api.getCatalog(false),
      api.listInstalledModels(),
      api.listConversations(FIRST_CONVERSATIONS),
      api.listAssistants(),
    ]);
    set({
      settings,
      hardware,
      catalog,
      installed,
      conversations,
      conversationsPartial: conversations.length >= FIRST_CONVERSATIONS,
      assistants,
      ready: true,
    });
    api.getCatalog(true).then(
      (fresh) => set({ catalog: fresh }),
      // The fresh catalog is fetched unasked, in the background: when the
      // network fails the bundled one stays and nothing is reported.
      () => {},
    );
  },

  setView: (view) => set({ view }),

  updateSetting: async (key, value) => {
    await api.setSetting(key, value);
    set((s) => ({ settings: { ...s.settings, [key]: value } }));
    if (key === "language") setLanguage(value);
    if (key === "theme") applyTheme(value);
  },

  showToast: (text, detail = null) => {
    clearToastTimer();
    set({ toast: text, toastDetail: detail });
    toastTimer = setTimeout(() => {
      toastTimer = undefined;
      set({ toast: null, toastDetail: null });
    }, TOAST_MS);
  },

  refreshModels: async (refresh = false) => {
    const [catalog, installed, settings] = await Promise.all([
      api.getCatalog(refresh),
      api.listInstalledModels(),
      api.getSettings(),
    ]);
    set({ catalog, installed, settings });
  },

  reloadLocalData: async () => {
    set({
      activeId: null,
      messages: [],
      conversations: [],
      conversationsPartial: false,
      assistants: [],
      streaming: null,
      chatError: null,
      draftWebSearch: false,
      drafts: {},
    });
    const settings = await api.getSettings();
    applyLanguageAndTheme(settings);
    const [conversations, assistants] = await Promise.all([
      api.listConversations(),
      api.listAssistants(),
    ]);
    set({ settings, conversations, conversationsPartial: false, assistants });
  },
});
