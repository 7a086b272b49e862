import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import type { EngineStatus, HardwareInfo } from "../../api/types";
import { AppShell } from "../../components/frame/app-shell";
import { setLanguage, errorText } from "../../i18n";
import { useAppStore, type AppState } from "../../store/app-store";
import { fakeBridge } from "../../test/fake-bridge";
import { catalog, conversation, hardware, installedModel, memoryAssessment, shownToast } from "../../test/fixtures";
import en from "../../i18n/en.json";
import { ENGINE_POLL_MS, ModelsPage } from "./models-page";

const idle: EngineStatus = { available: true, ready: true, binary: "", backend: "cpu", chat: null, embedding: null };
const running: EngineStatus = { ...idle, chat: { modelKey: "chat-4b@Q4_K_M", port: 1 } };

function setUp(store: Partial<AppState> = {}, status: EngineStatus = idle) {
  setLanguage("en");
  fakeBridge.answer("get_engine_status", status).answer("get_memory_assessments", []);
  useAppStore.setState({ hardware, catalog, installed: [], settings: {}, ...store });
  return render(<ModelsPage />);
}

const flush = () => act(() => Promise.resolve());
const engineValue = () => screen.getByTestId("engine-value").textContent;
const graphicsValue = () => screen.getByTestId("graphics-value").textContent;

describe("the engine status", () => {
  it("is polled every 3 s while shown and not after the view is left", async () => {
    vi.useFakeTimers();
    const view = setUp();
    await flush();
    expect(fakeBridge.callsOf("get_engine_status")).toHaveLength(1);
    await act(() => vi.advanceTimersByTimeAsync(ENGINE_POLL_MS * 2));
    expect(fakeBridge.callsOf("get_engine_status")).toHaveLength(3);
    view.unmount();
    await act(() => vi.advanceTimersByTimeAsync(ENGINE_POLL_MS * 3));
    expect(fakeBridge.callsOf("get_engine_status")).toHaveLength(3);
  });

  it("a failed poll keeps the previous state; Unload clears the running model", async () => {
    vi.useFakeTimers();
    setUp({}, running);
    await flush();
    expect(engineValue()).toBe("Running: chat-4b@Q4_K_M");
    fakeBridge.fail("get_engine_status", "error", "gone").answer("stop_engine", null);
    await act(() => vi.advanceTimersByTimeAsync(ENGINE_POLL_MS));
    expect(engineValue()).toBe("Running: chat-4b@Q4_K_M");
    fireEvent.click(screen.getByTestId("engine-unload"));
    await flush();
    expect(engineValue()).toBe("Idle (starts automatically)");
  });

  it("the running model is named as its card names it, in the interface language", async () => {
    setUp({ installed: [installedModel("chat-4b", "Q4_K_M", "chat")] }, running);
    await waitFor(() => expect(engineValue()).toBe("Running: Chat 4B (Q4_K_M)"));
    act(() => setLanguage("ar"));
    expect(engineValue()).toBe("يعمل: محادثة ٤ب (Q4_K_M)");
  });

  it("deleting the running model shows the engine idle at once, not at the next poll", async () => {
    vi.useFakeTimers();
    const installed = [installedModel("chat-4b", "Q4_K_M", "chat")];
    setUp({ installed }, running);
    await flush();
    expect(engineValue()).toBe("Running: Chat 4B (Q4_K_M)");
    fakeBridge.answer("get_engine_status", idle).answer("delete_model", null);
    fakeBridge.answer("get_catalog", catalog).answer("list_installed_models", []).answer("get_settings", {});
    await act(() => useAppStore.getState().deleteModel("chat-4b@Q4_K_M"));
    await flush();
    expect(engineValue()).toBe("Idle (starts automatically)");
  });

  it("on a Vulkan computer without a trusted digest for its archive, the offer is disabled with the reason", async () => {
    setUp({ hardware: { ...hardware, engineBackend: "vulkan", gpuArchiveTrusted: false } });
    const button = (await screen.findByTestId("install-gpu")) as HTMLButtonElement;
    expect(button.disabled).toBe(true);
    expect(screen.getByTestId("gpu-offer-note").textContent).toBe(en.models.gpuNoDigest);
    cleanup();
    setUp({ hardware: { ...hardware, engineBackend: "vulkan", gpuArchiveTrusted: true } });
    expect(((await screen.findByTestId("install-gpu")) as HTMLButtonElement).disabled).toBe(false);
    expect(screen.getByTestId("gpu-offer-note").textContent).toBe(en.models.gpuOptional);
  });

  it.each<[string, Partial<HardwareInfo>, EngineStatus | null, string, boolean]>([
    ["before any status", {}, null, "Processor only", false],
    ["preparing", { engineBackend: "vulkan" }, { ...idle, ready: false }, "Preparing the engine…", false],
    ["cpu engine on a vulkan machine", { engineBackend: "vulkan", gpuName: "Radeon" }, idle, "Processor only", true],
    ["vulkan engine", { engineBackend: "vulkan", gpuName: "Radeon" }, { ...idle, backend: "vulkan" }, "Radeon via Vulkan", false],
    ["metal without a name", { engineBackend: "metal" }, { ...idle, backend: "metal" }, "Metal via Metal", false],
  ])("graphics: %s", async (_name, machine, status, text, offered) => {
    if (status === null) fakeBridge.on("get_engine_status", () => new Promise(() => {}));
    setLanguage("en");
    fakeBridge.answer("get_memory_assessments", []);
    if (status) fakeBridge.answer("get_engine_status", status);
    useAppStore.setState({ hardware: { ...hardware, ...machine }, catalog, installed: [], settings: {} });
    render(<ModelsPage />);
    await flush();
    await flush();
    // Until the first answer the engine tile says nothing rather than "Not installed".
    if (status === null) expect(engineValue()).toBe("");
    expect(graphicsValue()).toBe(text);
    expect(screen.queryByTestId("install-gpu") !== null).toBe(offered);
  });

  it.each([
    ["gpu_unavailable", "This computer has no optional graphics engine."],
    ["not_found", "The graphics engine was not installed. Processor chat is unchanged."],
  ])("a GPU install refused with %s", async (code, toast) => {
    fakeBridge.fail("install_gpu_engine", code, `${code}: no`);
    setUp({ hardware: { ...hardware, engineBackend: "vulkan" } });
    const button = (await screen.findByTestId("install-gpu")) as HTMLButtonElement;
    fireEvent.click(button);
    await waitFor(() => expect(useAppStore.getState().toast).toBe(toast));
    expect(button.disabled).toBe(false);
  });
});

describe("the memory verdicts", () => {
  it("are asked for again when the installed count or the context size changes, not on other changes", async () => {
    setUp();
    await flush();
    expect(fakeBridge.callsOf("get_memory_assessments")).toHaveLength(1);
    act(() => useAppStore.setState({ installed: [installedModel("chat-4b", "Q4_K_M", "chat")] }));
    await waitFor(() => expect(fakeBridge.callsOf("get_memory_assessments")).toHaveLength(2));
    act(() => useAppStore.setState({ settings: { contextSize: "8192" } }));
    await waitFor(() => expect(fakeBridge.callsOf("get_memory_assessments")).toHaveLength(3));
    act(() => useAppStore.setState({ settings: { contextSize: "8192", theme: "dark" } }));
    act(() => useAppStore.setState({ hardware: { ...hardware, availableRamBytes: 1 } }));
    await waitFor(() => expect(fakeBridge.callsOf("get_memory_assessments")).toHaveLength(4));
  });

  it("a failed call leaves no memory block; an answer shows one on its card", async () => {
    setUp();
    fakeBridge.fail("get_memory_assessments", "error");
    await flush();
    expect(screen.queryAllByTestId("memory-note")).toHaveLength(0);
    fakeBridge.answer("get_memory_assessments", [
      { modelId: "chat-4b", quant: "Q4_K_M", preflight: memoryAssessment({ blocksActivation: true }) },
    ]);
    act(() => useAppStore.setState({ settings: { contextSize: "2048" } }));
    const card = await screen.findByText(/Available memory may not be enough/);
    expect(card.closest("[data-model]")!.getAttribute("data-model")).toBe("chat-4b");
  });
});

describe("models and sections", () => {
  it("lists chat and search models in their sections; imported models only when there are some", () => {
    setUp();
    const cards = screen.getAllByTestId("model-card").map((c) => c.dataset.model);
    expect(cards).toEqual(["chat-4b", "embed-small"]);
    expect(screen.queryByText("Imported models")).toBeNull();
  });

  it("an import is busy until it ends: the button disabled, a line naming the file, and no second copy", async () => {
    const mine = { ...installedModel("custom-my-model", "gguf", "chat"), custom: true, name: "My Model.gguf" };
    let finish: (model: unknown) => void = () => {};
    fakeBridge
      .answer("plugin:dialog|open", "/home/u/My Model.gguf")
      .on("import_model", () => new Promise((resolve) => (finish = resolve)))
      .answer("get_catalog", catalog)
      .answer("get_settings", {})
      .answer("list_installed_models", [mine]);
    const view = setUp();
    const button = () => screen.getByTestId("model-import") as HTMLButtonElement;
    fireEvent.click(button());
    await waitFor(() => expect(fakeBridge.callsOf("import_model")).toHaveLength(1));
    expect(button().disabled).toBe(true);
    expect(screen.getByTestId("import-progress").textContent).toBe("Importing My Model.gguf…");
    fireEvent.click(button());
    // Leaving the view and coming back finds the copy still running.
    view.unmount();
    setUp();
    expect(button().disabled).toBe(true);
    expect(screen.getByTestId("import-progress").textContent).toBe("Importing My Model.gguf…");
    fireEvent.click(button());
    await flush();
    expect(fakeBridge.callsOf("plugin:dialog|open")).toHaveLength(1);
    expect(fakeBridge.lastCall("plugin:dialog|open").args).toEqual({
      multiple: false,
      filters: [{ name: "GGUF", extensions: ["gguf"] }],
    });
    expect(fakeBridge.lastCall("import_model").args).toEqual({ path: "/home/u/My Model.gguf" });
    await act(async () => finish(mine));
    await waitFor(() => expect(useAppStore.getState().toast).toBe("Imported My Model"));
    expect(button().disabled).toBe(false);
    expect(screen.queryByTestId("import-progress")).toBeNull();
    const row = (await screen.findByTestId("imported-model")).textContent;
    expect([row?.includes("My Model"), row?.includes(".gguf")]).toEqual([true, false]);
  });

  it("deleting an imported model asks first, as a catalog model does: No keeps it, Yes deletes it", async () => {
    const mine = { ...installedModel("custom-mine", "gguf", "chat"), custom: true };
    fakeBridge.answer("plugin:dialog|message", "No").answer("delete_model", null);
    setUp({ installed: [mine] });
    const remove = () => fireEvent.click(within(screen.getByTestId("imported-model")).getByTestId("imported-delete"));
    remove();
    await waitFor(() => expect(fakeBridge.callsOf("plugin:dialog|message")).toHaveLength(1));
    expect(fakeBridge.lastCall("plugin:dialog|message").args.message).toBe("Delete custom-mine from your device?");
    await flush();
    expect(fakeBridge.callsOf("delete_model")).toHaveLength(0);
    fakeBridge
      .answer("plugin:dialog|message", "Yes")
      .answer("get_catalog", catalog)
      .answer("get_settings", {})
      .answer("list_installed_models", []);
    remove();
    await waitFor(() => expect(screen.queryByTestId("imported-model")).toBeNull());
    expect(fakeBridge.lastCall("delete_model").args).toEqual({ key: "custom-mine@gguf" });
  });

  it("imports are named by the files they came from, without the extension: in the list, the toast and the delete question", async () => {
    const imported = (modelId: string, name: string, sizeBytes: number) => ({
      ...installedModel(modelId, "gguf", "chat"),
      custom: true,
      name,
      sizeBytes,
    });
    const mine = imported("custom-4f0c2a1e", "نموذجي-الخاص.gguf", 1.6 * 1024 ** 3);
    const other = imported("custom-9b7d3e55", "نموذج-آخر.gguf", 480 * 1024);
    fakeBridge
      .answer("plugin:dialog|open", "/home/u/نموذج-آخر.gguf")
      .answer("import_model", other)
      .answer("get_catalog", catalog)
      .answer("get_settings", {})
      .answer("list_installed_models", [mine, other])
      .answer("plugin:dialog|message", "No");
    setUp({ installed: [mine] });
    fireEvent.click(screen.getByTestId("model-import"));
    await waitFor(() => expect(useAppStore.getState().toast).toBe("Imported نموذج-آخر"));
    const rows = await waitFor(() => {
      const found = screen.getAllByTestId("imported-model");
      expect(found).toHaveLength(2);
      return found;
    });
    expect(rows.map((row) => row.textContent)).toEqual([
      expect.stringContaining("نموذجي-الخاص1.6 GB"),
      expect.stringContaining("نموذج-آخر480 KB"),
    ]);
    fireEvent.click(within(rows[1]).getByTestId("imported-delete"));
    await waitFor(() => expect(fakeBridge.callsOf("plugin:dialog|message")).toHaveLength(1));
    expect(fakeBridge.lastCall("plugin:dialog|message").args.message).toBe("Delete نموذج-آخر from your device?");
  });

  it("a cancelled import does nothing; a refused one toasts its message", async () => {
    fakeBridge.answer("plugin:dialog|open", null);
    setUp();
    fireEvent.click(screen.getByTestId("model-import"));
    await flush();
    expect(fakeBridge.callsOf("import_model")).toHaveLength(0);
    fakeBridge.answer("plugin:dialog|open", "/x.gguf").fail("import_model", "invalid_gguf", "invalid_gguf: bad magic");
    fireEvent.click(screen.getByTestId("model-import"));
    await waitFor(() => expect(shownToast()).toEqual([errorText("invalid_gguf"), "invalid_gguf: bad magic"]));
  });
});

describe("in the frame", () => {
  it("the banner's Go to models shows the models view", async () => {
    fakeBridge.answer("get_engine_status", idle).answer("get_memory_assessments", []).answer("list_documents", []);
    setLanguage("en");
    useAppStore.setState({
      hardware,
      catalog,
      conversations: [conversation("A", "Trip")],
      activeId: "A",
      chatError: { code: "no_model", message: "no_model: none" },
    });
    render(<AppShell />);
    fireEvent.click(screen.getByRole("button", { name: "Go to models" }));
    expect(await screen.findByTestId("models-page")).toBeTruthy();
    expect(screen.getByRole("heading", { name: "Models" })).toBeTruthy();
  });
});
