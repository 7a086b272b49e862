import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import type { Catalog, InstalledModel } from "../../api/types";
import { setLanguage } from "../../i18n";
import { useAppStore } from "../../store/app-store";
import { deferred, fakeBridge } from "../../test/fake-bridge";
import { catalog, conversation, hardware, installedModel, recommendation } from "../../test/fixtures";
import { OnboardingWizard } from "./onboarding-wizard";

const CHAT = installedModel("chat-4b", "Q4_K_M", "chat");
const EMBED = installedModel("embed-small", "Q8_0", "embedding");

function setUp({
  installed = [] as InstalledModel[],
  withCatalog = catalog as Catalog,
  backend = "cpu" as unknown,
  hw = hardware,
} = {}) {
  setLanguage("en");
  useAppStore.setState({ ready: true, hardware: hw, catalog: withCatalog, installed, settings: { language: "en" } });
  fakeBridge
    .answer("get_recommendation", recommendation)
    .on("prepare_engine", () => {
      if (backend instanceof Error) throw backend;
      return { available: true, ready: true, binary: "", backend, chat: null, embedding: null };
    })
    .answer("download_model", null)
    .answer("get_catalog", withCatalog)
    .answer("get_settings", { language: "en" })
    .on("list_installed_models", () => [CHAT, EMBED])
    .answer("set_setting", null)
    .answer("create_conversation", conversation("new"));
  render(<OnboardingWizard />);
  fireEvent.click(screen.getByRole("button", { name: "Get started" }));
}

const downloadedKeys = () =>
  fakeBridge.callsOf("download_model").map((c) => `${c.args.modelId}@${c.args.quant}`);

describe("OnboardingWizard", () => {
  it("with the recommended model installed: Continue, Installed at once, then only the search model", async () => {
    setUp({ installed: [CHAT] });
    fireEvent.click(await screen.findByRole("button", { name: "Continue" }));
    expect(screen.getByText("Installed")).toBeTruthy();
    await screen.findByText("All set!");
    expect(downloadedKeys()).toEqual(["embed-small@Q8_0"]);
  });

  it("with the search model unticked, only the chat model is fetched", async () => {
    setUp();
    fireEvent.click(await screen.findByRole("checkbox", { name: /Also download the file search model \(300\.0 MB\)/ }));
    fireEvent.click(screen.getByRole("button", { name: "Download and continue" }));
    await screen.findByText("All set!");
    expect(downloadedKeys()).toEqual(["chat-4b@Q4_K_M"]);
  });

  it("a catalog without a default search model shows no checkbox and fetches none", async () => {
    setUp({ withCatalog: { ...catalog, defaultEmbeddingModel: "" } });
    await screen.findByText("Chat 4B");
    expect(screen.queryByRole("checkbox")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Download and continue" }));
    await screen.findByText("All set!");
    expect(downloadedKeys()).toEqual(["chat-4b@Q4_K_M"]);
  });

  it("Start chatting stays disabled with only a search model installed", async () => {
    setUp({ installed: [CHAT] });
    fireEvent.click(await screen.findByRole("button", { name: "Continue" }));
    await screen.findByText("All set!");
    act(() => useAppStore.setState({ installed: [EMBED] }));
    expect((screen.getByRole("button", { name: "Start chatting" }) as HTMLButtonElement).disabled).toBe(true);
  });

  it("Skip marks the profile onboarded and opens a new conversation", async () => {
    setUp();
    fireEvent.click(await screen.findByRole("button", { name: "Skip for now" }));
    await waitFor(() => expect(useAppStore.getState().activeId).toBe("new"));
    expect(useAppStore.getState().settings.onboarded).toBe("true");
  });

  it.each([
    ["metal", "Apple GPU", "Apple GPU via Metal"],
    ["vulkan", "Radeon", "Radeon via Vulkan"],
    ["vulkan", null, "Vulkan"],
    [new Error("engine failed"), "Radeon", "Radeon via Vulkan"],
  ])("backend %s with GPU %s reads %s", async (backend, gpuName, label) => {
    setUp({ backend, hw: { ...hardware, gpuName, engineBackend: "vulkan" } });
    expect(await screen.findByText(label)).toBeTruthy();
  });

  it("without a recommendation the primary button stays disabled", async () => {
    setLanguage("en");
    useAppStore.setState({ ready: true, hardware, catalog, settings: {} });
    fakeBridge.fail("get_recommendation", "db").answer("prepare_engine", { backend: "cpu" });
    render(<OnboardingWizard />);
    fireEvent.click(screen.getByRole("button", { name: "Get started" }));
    const button = (await screen.findByRole("button", { name: "Download and continue" })) as HTMLButtonElement;
    await waitFor(() => expect(fakeBridge.callsOf("prepare_engine")).toHaveLength(1));
    expect(button.disabled).toBe(true);
    expect(screen.getByText("Loading…")).toBeTruthy();
  });

  it("Cancel stops both downloads and goes back, without moving on afterwards", async () => {
    setUp({ installed: [CHAT] });
    const search = deferred<null>();
    fakeBridge.on("download_model", () => search.promise).answer("cancel_download", true);
    fireEvent.click(await screen.findByRole("button", { name: "Continue" }));
    fireEvent.click(await screen.findByRole("button", { name: "Cancel" }));
    await screen.findByText("Your device");
    expect(fakeBridge.callsOf("cancel_download").map((c) => c.args.key)).toEqual([
      "chat-4b@Q4_K_M",
      "embed-small@Q8_0",
    ]);
    await act(async () => search.reject({ code: "cancelled", message: "cancelled" }));
    expect(screen.getByText("Your device")).toBeTruthy();
    expect(screen.queryByText("All set!")).toBeNull();
  });
});
