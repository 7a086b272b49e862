import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import type { HardwareInfo, PrivacyStatus } from "../../api/types";
import { UpdateBanner } from "../../components/frame/update-banner";
import { setLanguage } from "../../i18n";
import ar from "../../i18n/ar.json";
import en from "../../i18n/en.json";
import { useAppStore, type AppState } from "../../store/app-store";
import { useUpdaterStore } from "../../store/updater-store";
import { channelOf, deferred, fakeBridge } from "../../test/fake-bridge";
import { conversation, hardware } from "../../test/fixtures";
import { DELETE_PHRASE } from "./privacy-actions";
import { PRIVACY_MISSING } from "./privacy-section";
import { SettingsPage, showsLowMemoryLine, threadChoices } from "./settings-page";

const status: PrivacyStatus = {
  databaseEncrypted: true,
  profileId: "p",
  storageLabel: "test-profile",
  appDataBytes: 2048,
  lastBackupAt: null,
};
const resources = { ...hardware, profile: "STANDARD", availableRamBytes: null };

function setUp(store: Partial<AppState> = {}, language = "en", script = () => {}) {
  setLanguage(language);
  fakeBridge
    .answer("get_privacy_status", status)
    .answer("get_resource_status", resources)
    .answer("set_setting", null)
    .answer("get_settings", {})
    .answer("list_conversations", [])
    .answer("list_assistants", []);
  script();
  useAppStore.setState({ hardware, settings: { language, contextSize: "4096" }, ...store });
  return render(<SettingsPage />);
}

const flush = () => act(() => Promise.resolve());
const toast = () => useAppStore.getState().toast;
const password = () => screen.getByTestId("backup-password");
const dialogs = () => fakeBridge.calls.filter((c) => c.cmd.startsWith("plugin:dialog"));

describe("settings controls", () => {
  it.each<[string, HardwareInfo | null, string[]]>([
    ["without a hardware record", null, ["0", "1", "2", "3", "4", "5", "6", "7", "8"]],
    ["with 4 logical cores", { ...hardware, logicalCores: 4 }, ["0", "1", "2", "3", "4"]],
  ])("threads %s", (_name, machine, choices) => {
    expect(threadChoices(machine)).toEqual(choices);
  });

  it.each<[string, Partial<HardwareInfo> | null, string | undefined, boolean]>([
    ["low memory, context above the suggestion", { memoryProfile: "LOW_MEMORY", suggestedContext: 4096 }, "8192", true],
    ["low memory, context at the suggestion", { memoryProfile: "LOW_MEMORY", suggestedContext: 4096 }, "4096", false],
    ["low memory, no saved context", { memoryProfile: "LOW_MEMORY", suggestedContext: 4096 }, undefined, false],
    ["standard profile, large context", { memoryProfile: "STANDARD", suggestedContext: 4096 }, "16384", false],
    ["no hardware record", null, "16384", false],
  ])("low-memory line: %s", (_name, machine, context, shown) => {
    expect(showsLowMemoryLine(machine && { ...hardware, ...machine }, context)).toBe(shown);
  });

  it("a choice is saved and confirmed; the memory line shows a dash for unknown free memory", async () => {
    setUp();
    fireEvent.change(screen.getByTestId("setting-contextSize"), { target: { value: "8192" } });
    await waitFor(() => expect(toast()).toBe(en.settings.saved));
    expect(fakeBridge.lastCall("set_setting").args).toEqual({ key: "contextSize", value: "8192" });
    await waitFor(() => expect(screen.getByTestId("memory-line").textContent).toBe("Standard · — free of 16.0 GB"));
    // The context changed: the resource status was read again.
    expect(fakeBridge.callsOf("get_resource_status").length).toBeGreaterThanOrEqual(2);
  });

  it("the version line is absent until a version is known", async () => {
    setUp();
    await flush();
    expect(screen.queryByTestId("update-current")).toBeNull();
    act(() => useUpdaterStore.setState({ currentVersion: "0.1.1" }));
    expect(screen.getByTestId("update-current").textContent).toBe("Current version 0.1.1");
  });

  it("the error of a check the user asked for shows in the card", async () => {
    setUp();
    fakeBridge.fail("plugin:updater|check", "error", "offline");
    fireEvent.click(screen.getByTestId("update-check"));
    await waitFor(() => expect(screen.getByTestId("update-error").textContent).toBe(en.settings.updateError + "offline"));
  });

  it("a build without an update key says so, in the interface's language, not to check the connection", async () => {
    setUp({}, "ar");
    fakeBridge.fail("plugin:updater|check", "updates_not_configured", "updates are not configured in this build");
    fireEvent.click(screen.getByTestId("update-check"));
    await waitFor(() => expect(screen.getByTestId("update-error")).toBeTruthy());
    const [text, detail] = [...screen.getByTestId("update-error").children].map((line) => line.textContent);
    expect([text, detail]).toEqual([ar.errors.updates_not_configured, "updates are not configured in this build"]);
  });
});

describe("privacy section", () => {
  it("is hidden while the build has no privacy commands", async () => {
    setUp({}, "en", () => fakeBridge.fail("get_privacy_status", "error", PRIVACY_MISSING));
    await flush();
    expect(screen.queryByTestId("privacy-section")).toBeNull();
    expect(screen.getByTestId("update-check")).toBeDefined();
  });

  it.each<[string, PrivacyStatus | null, string, string]>([
    ["no status", null, en.settings.encryptionOff, `${en.settings.storage}: ${en.settings.storage}`],
    ["a test profile", status, en.settings.encryptionOn, `${en.settings.storage}: ${en.settings.storageTest}`],
    ["another label", { ...status, storageLabel: "portable" }, en.settings.encryptionOn, `${en.settings.storage}: ${en.settings.storage}`],
  ])("lines with %s", async (_name, answer, encryption, storage) => {
    setUp({}, "en", () =>
      answer ? fakeBridge.answer("get_privacy_status", answer) : fakeBridge.fail("get_privacy_status", "error", "down"),
    );
    await flush();
    const section = screen.getByTestId("privacy-section");
    expect(section.querySelector('[data-testid="privacy-encryption"]')!.textContent).toBe(encryption);
    expect(section.querySelector('[data-testid="privacy-storage"]')!.textContent).toBe(storage);
    expect(section.querySelector('[data-testid="privacy-last-backup"]')!.textContent).toBe(en.settings.backupNone);
  });

  it("a password of spaces is refused before any dialog; leading spaces are sent", async () => {
    setUp();
    fireEvent.change(password(), { target: { value: "   " } });
    fireEvent.click(screen.getByText(en.settings.backupCreate));
    expect(toast()).toBe(en.errors.password_required);
    expect(dialogs()).toEqual([]);

    fakeBridge.answer("plugin:dialog|save", "/home/u/b.sbak");
    fakeBridge.on("create_local_backup", (args) => {
      channelOf(fakeBridge.lastCall("create_local_backup")).onmessage({ type: "progress", stage: "sealing", done: 1, total: 2 });
      return args.passphrase === "  pw" ? null : Promise.reject({ code: "error", message: "wrong" });
    });
    fireEvent.change(password(), { target: { value: "  pw" } });
    fireEvent.click(screen.getByText(en.settings.backupCreate));
    await waitFor(() => expect(toast()).toBe(en.settings.backupCreated));
    expect(fakeBridge.lastCall("plugin:dialog|save").args).toEqual({
      defaultPath: "sorvi-backup.sbak",
      filters: [{ name: "Sorvi", extensions: ["sbak"] }],
    });
    expect(password()).toHaveProperty("value", "");
    expect(fakeBridge.callsOf("get_privacy_status")).toHaveLength(2);
  });

  it("restore: an unticked box refuses with no dialog; a failure keeps the form", async () => {
    setUp();
    fireEvent.change(password(), { target: { value: "pw" } });
    fireEvent.click(screen.getByText(en.settings.restorePick));
    expect(toast()).toBe(en.errors.existing_data);
    expect(dialogs()).toEqual([]);

    fakeBridge.answer("plugin:dialog|open", "/b.sbak").fail("restore_local_backup", "invalid_password");
    fireEvent.click(screen.getByTestId("restore-confirm"));
    fireEvent.click(screen.getByText(en.settings.restorePick));
    await waitFor(() => expect(toast()).toBe(en.errors.invalid_password));
    const { onEvent, ...args } = fakeBridge.lastCall("restore_local_backup").args;
    expect(args).toEqual({ path: "/b.sbak", passphrase: "pw", confirmReplace: true });
    expect(onEvent).toBeDefined();
    expect(password()).toHaveProperty("value", "pw");
    expect(screen.getByTestId("restore-confirm")).toHaveProperty("checked", true);
  });

  it("a restore reloads the store: its conversations, none open", async () => {
    setUp({ activeId: "old", conversations: [conversation("old")] });
    const restored = [conversation("r1")];
    fakeBridge.answer("plugin:dialog|open", "/b.sbak").answer("restore_local_backup", null).answer("list_conversations", restored);
    fireEvent.change(password(), { target: { value: "pw" } });
    fireEvent.click(screen.getByTestId("restore-confirm"));
    fireEvent.click(screen.getByText(en.settings.restorePick));
    await waitFor(() => expect(useAppStore.getState().conversations).toEqual(restored));
    expect(useAppStore.getState().activeId).toBeNull();
    expect(toast()).toBe(en.settings.restoreDone);
    expect(screen.getByTestId("restore-confirm")).toHaveProperty("checked", false);
  });

  it("restore waits while a reply streams or a model downloads", async () => {
    setUp({
      downloads: { "m@Q4": { stage: "verifying", downloaded: 1, total: 1, bytesPerSec: 0 } },
    });
    expect(screen.getByText(en.settings.restorePick)).toHaveProperty("disabled", true);
    act(() => useAppStore.setState({ downloads: { "m@Q4": { stage: "error", downloaded: 0, total: 1, bytesPerSec: 0 } } }));
    expect(screen.getByText(en.settings.restorePick)).toHaveProperty("disabled", false);
  });

  it.each<[string, string, string, boolean]>([
    ["the English word in Arabic", "ar", "DELETE", false],
    ["another case", "en", "delete", false],
    ["the Arabic word in English", "en", "حذف", false],
    ["the English word, spaced", "en", " DELETE ", true],
    ["the Arabic word", "ar", "حذف", true],
  ])("delete with %s", async (_name, language, typed, deletes) => {
    setUp({ conversations: [conversation("c1")] }, language);
    fakeBridge.answer("delete_local_user_data", null);
    fireEvent.change(screen.getByTestId("delete-confirm"), { target: { value: typed } });
    const table = language === "en" ? en : ar;
    const label = table.settings.deleteAll;
    fireEvent.click(screen.getAllByRole("button").find((b) => b.textContent === label)!);
    await flush();
    if (!deletes) {
      expect(fakeBridge.callsOf("delete_local_user_data")).toEqual([]);
      expect(toast()).toBe(table.errors.delete_cancelled);
      return;
    }
    await waitFor(() => expect(useAppStore.getState().conversations).toEqual([]));
    expect(fakeBridge.lastCall("delete_local_user_data").args).toEqual({ confirmation: DELETE_PHRASE });
    expect(screen.getByTestId("delete-confirm")).toHaveProperty("value", "");
  });

  it("the three actions wait for the one that runs", async () => {
    setUp();
    const settle = deferred<null>();
    fakeBridge.answer("plugin:dialog|save", "/b.sbak").on("create_local_backup", () => settle.promise);
    fireEvent.change(password(), { target: { value: "pw" } });
    fireEvent.click(screen.getByText(en.settings.backupCreate));
    await waitFor(() => expect(screen.getByText(en.settings.backupCreate)).toHaveProperty("disabled", true));
    channelOf(fakeBridge.lastCall("create_local_backup")).onmessage({ type: "progress", stage: "encrypt", done: 1, total: 4 });
    await waitFor(() => expect(screen.getByTestId("backup-progress").textContent).toBe(en.settings.backupStages.encrypt));
    expect(screen.getByRole("progressbar").getAttribute("aria-valuenow")).toBe("25");
    expect(screen.getByText(en.settings.restorePick)).toHaveProperty("disabled", true);
    settle.resolve(null);
    await waitFor(() => expect(screen.queryByTestId("backup-progress")).toBeNull());
  });
});

describe("update banner", () => {
  it("checks silently when the frame shows and offers the update", async () => {
    setLanguage("en");
    fakeBridge
      .answer("plugin:updater|check", { rid: 1, version: "0.1.2", currentVersion: "0.1.1", body: "Notes" })
      .on("plugin:updater|download_and_install", () => new Promise(() => {}));
    render(<UpdateBanner />);
    const banner = await screen.findByTestId("update-banner");
    expect(banner.textContent).toContain("Version 0.1.2 is available.");
    expect(banner.textContent).toContain("Notes");
    fireEvent.click(screen.getByText(en.settings.updateInstall));
    await waitFor(() => expect(screen.getByTestId("update-banner").textContent).toBe(en.settings.updateDownloading));
    expect(screen.getByTestId("update-banner").querySelector('[data-slot="spinner"]')).not.toBeNull();
  });
});
