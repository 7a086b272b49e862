import { describe, expect, it } from "vitest";
import type { DownloadEvent } from "../api/types";
import { channelOf, deferred, fakeBridge } from "../test/fake-bridge";
import { catalog, installedModel } from "../test/fixtures";
import { useAppStore } from "./app-store";

const state = useAppStore.getState;
const KEY = "chat-4b@Q4_K_M";

function controlledDownload() {
  const settle = deferred<null>();
  let channel: ((event: DownloadEvent) => void) | undefined;
  fakeBridge.on("download_model", (args) => {
    channel = (event) => channelOf<DownloadEvent>({ cmd: "download_model", args }).onmessage(event);
    return settle.promise;
  });
  return { settle, emit: (event: DownloadEvent) => channel!(event) };
}

function scriptReload() {
  fakeBridge
    .answer("get_catalog", catalog)
    .answer("list_installed_models", [installedModel("chat-4b", "Q4_K_M", "chat")])
    .answer("get_settings", { activeModel: KEY });
}

describe("startDownload", () => {
  it("follows progress and verifying, then removes the entry and reloads the models", async () => {
    const { settle, emit } = controlledDownload();
    scriptReload();
    const result = state().startDownload("chat-4b", "Q4_K_M");
    expect(fakeBridge.lastCall("download_model").args).toMatchObject({ modelId: "chat-4b", quant: "Q4_K_M" });
    expect(state().downloads[KEY]).toEqual({ stage: "downloading", downloaded: 0, total: 0, bytesPerSec: 0 });
    emit({ type: "progress", downloaded: 50, total: 200, bytesPerSec: 10 });
    expect(state().downloads[KEY]).toMatchObject({ stage: "downloading", downloaded: 50, total: 200 });
    emit({ type: "verifying" });
    emit({ type: "done", key: KEY });
    expect(state().downloads[KEY]).toMatchObject({ stage: "verifying", downloaded: 50 });
    settle.resolve(null);
    await expect(result).resolves.toBe(true);
    expect(state().downloads).toEqual({});
    expect(state().installed.map((m) => m.key)).toEqual([KEY]);
    expect(state().settings).toEqual({ activeModel: KEY });
    expect(fakeBridge.lastCall("get_catalog").args).toEqual({ refresh: false });
  });

  it("ends on its call: no done event is waited for", async () => {
    const { settle, emit } = controlledDownload();
    scriptReload();
    const result = state().startDownload("chat-4b", "Q4_K_M");
    emit({ type: "verifying" });
    settle.resolve(null);
    await expect(result).resolves.toBe(true);
    expect(state().downloads).toEqual({});
  });

  it("a cancelled download leaves no entry and answers false", async () => {
    const { settle } = controlledDownload();
    fakeBridge.answer("cancel_download", true);
    const result = state().startDownload("chat-4b", "Q4_K_M");
    await state().cancelDownload(KEY);
    expect(fakeBridge.lastCall("cancel_download").args).toEqual({ key: KEY });
    expect(state().downloads[KEY]).toBeDefined();
    settle.reject({ code: "cancelled", message: "cancelled: download" });
    await expect(result).resolves.toBe(false);
    expect(state().downloads).toEqual({});
  });

  it("a failure keeps the entry with its message; a retry keeps the counts until progress", async () => {
    const first = controlledDownload();
    const attempt = state().startDownload("chat-4b", "Q4_K_M");
    first.emit({ type: "progress", downloaded: 70, total: 200, bytesPerSec: 5 });
    first.settle.reject({ code: "checksum", message: "checksum: mismatch" });
    await expect(attempt).resolves.toBe(false);
    expect(state().downloads[KEY]).toMatchObject({ stage: "error", error: "checksum: mismatch", downloaded: 70 });

    const second = controlledDownload();
    const retry = state().startDownload("chat-4b", "Q4_K_M");
    expect(state().downloads[KEY]).toMatchObject({ stage: "downloading", downloaded: 70, total: 200 });
    second.settle.reject({ code: "http", message: "http: timed out" });
    await retry;
  });

  it("a download whose model reload fails ends in error with the reload's message", async () => {
    fakeBridge.answer("download_model", null).fail("get_catalog", "db", "database: locked");
    await expect(state().startDownload("chat-4b", "Q4_K_M")).resolves.toBe(false);
    expect(state().downloads[KEY]).toMatchObject({ stage: "error", error: "database: locked" });
  });
});

describe("deleteModel", () => {
  it("deletes, then reloads the models; a failure rejects with the record", async () => {
    scriptReload();
    fakeBridge.answer("delete_model", null);
    await state().deleteModel(KEY);
    expect(fakeBridge.calls.map((c) => c.cmd)).toEqual([
      "delete_model",
      "get_catalog",
      "list_installed_models",
      "get_settings",
    ]);
    fakeBridge.fail("delete_model", "read_only_model", "read_only_model: shared");
    await expect(state().deleteModel(KEY)).rejects.toMatchObject({ code: "read_only_model" });
  });
});
