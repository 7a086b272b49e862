import { describe, expect, it } from "vitest";
import { channelOf, fakeBridge, fakeSystem, FakeChannel } from "../test/fake-bridge";
import { assistant } from "../test/fixtures";
import { api, applyTheme, modelKey } from "./commands";
import { isCancelled, normalizeError } from "./errors";

const noop = () => {};
const draft = assistant("", { name: "Helper" });

describe("api", () => {
  // Every method: the exact command name and argument object it sends.
  const table: [string, () => Promise<unknown>, string, Record<string, unknown>][] = [
    ["getSettings", () => api.getSettings(), "get_settings", {}],
    ["setSetting", () => api.setSetting("theme", "dark"), "set_setting", { key: "theme", value: "dark" }],
    ["getHardwareInfo", () => api.getHardwareInfo(), "get_hardware_info", {}],
    ["getCatalog()", () => api.getCatalog(), "get_catalog", { refresh: false }],
    ["getCatalog(true)", () => api.getCatalog(true), "get_catalog", { refresh: true }],
    ["getRecommendation", () => api.getRecommendation(), "get_recommendation", {}],
    ["listInstalledModels", () => api.listInstalledModels(), "list_installed_models", {}],
    ["cancelDownload", () => api.cancelDownload("m@Q4"), "cancel_download", { key: "m@Q4" }],
    ["deleteModel", () => api.deleteModel("m@Q4"), "delete_model", { key: "m@Q4" }],
    ["importModel", () => api.importModel("/x.gguf"), "import_model", { path: "/x.gguf" }],
    ["getEngineStatus", () => api.getEngineStatus(), "get_engine_status", {}],
    ["getMemoryAssessments", () => api.getMemoryAssessments(), "get_memory_assessments", {}],
    ["getResourceStatus", () => api.getResourceStatus(), "get_resource_status", {}],
    ["prepareEngine", () => api.prepareEngine(), "prepare_engine", {}],
    ["installGpuEngine", () => api.installGpuEngine(), "install_gpu_engine", {}],
    ["stopEngine", () => api.stopEngine(), "stop_engine", {}],
    ["listConversations", () => api.listConversations(), "list_conversations", {}],
    ["listConversations(limit)", () => api.listConversations(20), "list_conversations", { limit: 20 }],
    ["createConversation()", () => api.createConversation(), "create_conversation", { assistantId: null }],
    ["createConversation(id)", () => api.createConversation("a1"), "create_conversation", { assistantId: "a1" }],
    ["renameConversation", () => api.renameConversation("c1", "T"), "rename_conversation", { id: "c1", title: "T" }],
    [
      "setConversationAssistant",
      () => api.setConversationAssistant("c1", "a1"),
      "set_conversation_assistant",
      { id: "c1", assistantId: "a1" },
    ],
    ["setConversationModel", () => api.setConversationModel("c1", null), "set_conversation_model", { id: "c1", modelId: null }],
    [
      "setConversationWebSearch",
      () => api.setConversationWebSearch("c1", false),
      "set_conversation_web_search",
      { id: "c1", enabled: false },
    ],
    ["deleteConversation", () => api.deleteConversation("c1"), "delete_conversation", { id: "c1" }],
    ["getMessages", () => api.getMessages("c1"), "get_messages", { conversationId: "c1" }],
    ["deleteMessage", () => api.deleteMessage("m1"), "delete_message", { id: "m1" }],
    ["stopGeneration", () => api.stopGeneration("c1"), "stop_generation", { conversationId: "c1" }],
    ["listAssistants", () => api.listAssistants(), "list_assistants", {}],
    ["saveAssistant", () => api.saveAssistant(draft), "save_assistant", { assistant: draft }],
    ["deleteAssistant", () => api.deleteAssistant("a1"), "delete_assistant", { id: "a1" }],
    ["listTools", () => api.listTools(), "list_tools", {}],
    ["supportedFileTypes", () => api.supportedFileTypes(), "supported_file_types", {}],
    ["listDocuments", () => api.listDocuments({ kind: "all" }), "list_documents", { scope: { kind: "all" } }],
    ["deleteDocument", () => api.deleteDocument("d1"), "delete_document", { id: "d1" }],
    ["getPrivacyStatus", () => api.getPrivacyStatus(), "get_privacy_status", {}],
    ["deleteLocalUserData", () => api.deleteLocalUserData("X"), "delete_local_user_data", { confirmation: "X" }],
  ];

  it.each(table)("%s sends %s with exactly its arguments", async (_name, run, cmd, args) => {
    fakeBridge.answer(cmd, "answer");
    await expect(run()).resolves.toBe("answer");
    expect(fakeBridge.calls).toEqual([{ cmd, args }]);
  });

  const streaming: [string, (h: (e: unknown) => void) => Promise<unknown>, string, Record<string, unknown>][] = [
    ["downloadModel", (h) => api.downloadModel("m", "Q4", h), "download_model", { modelId: "m", quant: "Q4" }],
    ["sendMessage", (h) => api.sendMessage("c1", "hi", h), "send_message", { conversationId: "c1", content: "hi" }],
    ["regenerateMessage", (h) => api.regenerateMessage("c1", h), "regenerate_message", { conversationId: "c1" }],
    [
      "addDocuments",
      (h) => api.addDocuments(["/a.pdf"], { conversationId: "c1" }, h),
      "add_documents",
      { paths: ["/a.pdf"], assistantId: null, conversationId: "c1" },
    ],
    ["embedDocuments", (h) => api.embedDocuments(h), "embed_documents", {}],
    ["createLocalBackup", (h) => api.createLocalBackup("/b.sbak", "pw", h), "create_local_backup", { path: "/b.sbak", passphrase: "pw" }],
    [
      "restoreLocalBackup",
      (h) => api.restoreLocalBackup("/b.sbak", "pw", true, h),
      "restore_local_backup",
      { path: "/b.sbak", passphrase: "pw", confirmReplace: true },
    ],
  ];

  it.each(streaming)("%s passes a new channel as onEvent that reaches the handler", async (_name, run, cmd, args) => {
    fakeBridge.stream(cmd, [{ type: "a" }, { type: "b" }]);
    const seen: unknown[] = [];
    await run((e) => seen.push(e));
    await run(noop);
    const [first, second] = fakeBridge.callsOf(cmd);
    const { onEvent, ...rest } = first.args;
    expect(rest).toEqual(args);
    expect(onEvent).toBeInstanceOf(FakeChannel);
    expect(channelOf(second)).not.toBe(onEvent);
    expect(seen).toEqual([{ type: "a" }, { type: "b" }]);
  });

  it("returns the rejection unchanged", async () => {
    const record = { code: "busy", message: "busy: running" };
    fakeBridge.on("stop_engine", () => {
      throw record;
    });
    await expect(api.stopEngine()).rejects.toBe(record);
  });
});

describe("normalizeError", () => {
  const error = new Error("boom");
  const busy = { code: "busy", message: "m", extra: 1 };
  it.each([
    ["a record, unchanged", busy, busy],
    ["a plain text", "boom", { code: "error", message: "boom" }],
    ["null", null, { code: "error", message: "null" }],
    ["undefined", undefined, { code: "error", message: "undefined" }],
    ["an exception", error, { code: "error", message: "Error: boom" }],
    ["an object with a code only", { code: "x" }, { code: "error", message: "[object Object]" }],
  ])("%s", (_name, value, expected) => {
    const result = normalizeError(value);
    expect(result).toEqual(expected);
    if (value === busy) expect(result).toBe(busy);
  });

  it("isCancelled is true only for the code cancelled", () => {
    expect(isCancelled({ code: "cancelled", message: "cancelled: stop" })).toBe(true);
    expect(isCancelled({ code: "busy", message: "" })).toBe(false);
    expect(isCancelled("cancelled")).toBe(false);
  });
});

describe("modelKey", () => {
  it("joins id and quant with one at sign, nothing escaped", () => {
    expect(modelKey("qwen3-4b-instruct-2507", "Q4_K_M")).toBe("qwen3-4b-instruct-2507@Q4_K_M");
    expect(modelKey("org@model", "Q8_0")).toBe("org@model@Q8_0");
  });
});

describe("applyTheme", () => {
  it.each([
    ["dark", false, true],
    ["system", true, true],
    ["system", false, false],
    ["light", true, false],
    ["sepia", true, false],
  ])("%s with the system dark=%s gives dark=%s", (theme, systemDark, dark) => {
    fakeSystem.dark = systemDark;
    document.documentElement.classList.toggle("dark", !dark);
    applyTheme(theme);
    expect(document.documentElement.classList.contains("dark")).toBe(dark);
  });
});

describe("the bridge missing", () => {
  it("rejects a command with a plain text", async () => {
    const saved = window.__RIZUZ__;
    window.__RIZUZ__ = undefined;
    try {
      const failure = await api.getSettings().catch((e: unknown) => e);
      expect(normalizeError(failure).code).toBe("error");
    } finally {
      window.__RIZUZ__ = saved;
    }
  });
});
