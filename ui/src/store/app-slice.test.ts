import { afterEach, describe, expect, it, vi } from "vitest";
import { deferred, fakeBridge, fakeSystem } from "../test/fake-bridge";
import { catalog, conversation, hardware, scriptStartup } from "../test/fixtures";
import { FIRST_CONVERSATIONS } from "./app-slice";
import { useAppStore } from "./app-store";

const state = useAppStore.getState;
const html = document.documentElement;

afterEach(() => {
  vi.useRealTimers();
});

describe("init", () => {
  it("an empty language starts in Arabic; everything is loaded and ready", async () => {
    scriptStartup({ language: "", theme: "" });
    const refreshed = { ...catalog, models: [] };
    const refresh = deferred<unknown>();
    fakeBridge.on("get_catalog", (args) => (args.refresh ? refresh.promise : catalog));
    html.lang = "en";
    await state().init();
    expect(html.lang).toBe("ar");
    expect(html.dir).toBe("rtl");
    expect(state()).toMatchObject({ ready: true, hardware, catalog, installed: [], conversations: [] });
    refresh.resolve(refreshed);
    await Promise.resolve();
    expect(state().catalog).toBe(refreshed);
  });

  it.each([
    [0, false],
    [FIRST_CONVERSATIONS - 1, false],
    [FIRST_CONVERSATIONS, true],
  ])("with %i conversations the start asks for the newest only; the list is partial: %s", async (stored, partial) => {
    const all = Array.from({ length: stored }, (_, i) => conversation(`c${i}`));
    scriptStartup();
    fakeBridge.on("list_conversations", (args) => all.slice(0, (args.limit as number | undefined) ?? all.length));
    await state().init();
    expect(fakeBridge.callsOf("list_conversations")).toEqual([
      { cmd: "list_conversations", args: { limit: FIRST_CONVERSATIONS } },
    ]);
    expect(state().conversations).toEqual(all);
    expect(state().conversationsPartial).toBe(partial);
    await state().refreshConversations();
    expect(state().conversationsPartial).toBe(false);
  });

  it("a failing background catalog refresh leaves the first catalog", async () => {
    scriptStartup();
    fakeBridge.on("get_catalog", (args) => {
      if (args.refresh) throw { code: "http", message: "http: offline" };
      return catalog;
    });
    await state().init();
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(state().catalog).toBe(catalog);
  });

  it("rejects on a failing load and stays not ready, with language and theme applied", async () => {
    scriptStartup({ language: "en", theme: "dark" });
    fakeBridge.fail("list_assistants", "db", "database: corrupt");
    await expect(state().init()).rejects.toEqual({ code: "db", message: "database: corrupt" });
    expect(state().ready).toBe(false);
    expect(state().hardware).toBeNull();
    expect(html.dir).toBe("ltr");
    expect(html.classList.contains("dark")).toBe(true);
  });

  it("the system theme is followed while the setting is system", async () => {
    scriptStartup({ theme: "system" });
    await state().init();
    expect(html.classList.contains("dark")).toBe(false);
    fakeSystem.setDark(true);
    expect(html.classList.contains("dark")).toBe(true);
    await state().updateSetting("theme", "light");
    fakeSystem.setDark(true);
    expect(html.classList.contains("dark")).toBe(false);
  });
});

describe("updateSetting", () => {
  it("writes the setting, then applies the language", async () => {
    fakeBridge.answer("set_setting", null);
    useAppStore.setState({ settings: { language: "ar", theme: "system" } });
    await state().updateSetting("language", "en");
    expect(fakeBridge.lastCall("set_setting").args).toEqual({ key: "language", value: "en" });
    expect(state().settings).toEqual({ language: "en", theme: "system" });
    expect([html.lang, html.dir]).toEqual(["en", "ltr"]);
  });

  it("a failed write changes nothing", async () => {
    fakeBridge.fail("set_setting", "database_busy");
    useAppStore.setState({ settings: { language: "ar" } });
    await expect(state().updateSetting("language", "en")).rejects.toMatchObject({ code: "database_busy" });
    expect(state().settings).toEqual({ language: "ar" });
    expect(html.dir).toBe("rtl");
  });
});

describe("showToast", () => {
  it("a second toast replaces the first and stays its own 4 seconds", () => {
    vi.useFakeTimers();
    state().showToast("one");
    vi.advanceTimersByTime(1000);
    state().showToast("two");
    vi.advanceTimersByTime(3500);
    expect(state().toast).toBe("two");
    vi.advanceTimersByTime(500);
    expect(state().toast).toBeNull();
  });
});

describe("reloadLocalData", () => {
  it("clears the chat state, reloads, and keeps downloads, catalog and view", async () => {
    const downloads = { "m@Q": { stage: "downloading" as const, downloaded: 1, total: 2, bytesPerSec: 0 } };
    useAppStore.setState({
      view: "settings",
      catalog,
      downloads,
      activeId: "A",
      chatError: { code: "x", message: "y" },
      draftWebSearch: true,
    });
    scriptStartup({ language: "en" }, { conversations: [conversation("R")] });
    await state().reloadLocalData();
    expect(state()).toMatchObject({
      view: "settings",
      catalog,
      downloads,
      activeId: null,
      chatError: null,
      draftWebSearch: false,
      conversations: [conversation("R")],
    });
    expect(html.lang).toBe("en");
  });
});
