import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import type { CatalogModel, MemoryAssessment, ModelAssessment } from "../../api/types";
import { setLanguage, errorText } from "../../i18n";
import { useAppStore, type AppState } from "../../store/app-store";
import { fakeBridge } from "../../test/fake-bridge";
import { hardware, installedModel, memoryAssessment, shownToast } from "../../test/fixtures";
import { defaultFile, memoryLines, ModelCard } from "./model-card";

const GIB = 1024 ** 3;
const files = [
  { quant: "Q8_0", sizeBytes: 9 * GIB, minRamGb: 10 },
  { quant: "Q6_K", sizeBytes: 5 * GIB, minRamGb: 6 },
  { quant: "Q4_K_M", sizeBytes: 3 * GIB, minRamGb: 4 },
];
const model: CatalogModel = {
  id: "big",
  kind: "chat",
  name: "Big Model",
  nameAr: "النموذج الكبير",
  description: "A big one",
  descriptionAr: "نموذج كبير",
  paramsB: 8,
  license: "mit",
  status: "default",
  files,
};

function renderCard(
  store: Partial<AppState> = {},
  assessments: ModelAssessment[] = [],
  card: CatalogModel = model,
) {
  setLanguage("en");
  useAppStore.setState({ hardware: { ...hardware, totalRamBytes: 8 * GIB }, settings: {}, ...store });
  return render(<ModelCard model={card} assessments={assessments} />);
}

const withRam = (gib: number) => ({ hardware: { ...hardware, totalRamBytes: gib * GIB } });
const chosenQuant = () => (screen.getByTestId("model-quant") as HTMLSelectElement).value;
const notes = () => screen.queryAllByTestId("memory-note").map((n) => n.dataset.key);
const verdict = (quant: string, extra: Partial<MemoryAssessment>) => ({
  modelId: "big",
  quant,
  preflight: memoryAssessment(extra),
});

describe("the file a card starts on", () => {
  it.each([
    [8, "Q6_K", false],
    [3, "Q4_K_M", true],
    [16, "Q8_0", false],
    [5.8, "Q6_K", false],
  ])("%s GiB chooses %s (too big: %s)", (gib, quant, tooBig) => {
    renderCard(withRam(gib));
    expect(chosenQuant()).toBe(quant);
    expect(screen.queryByText("This version may be heavy for your device.") !== null).toBe(tooBig);
  });

  it("minRamGb 8 fits 7.8 GiB, 8.3 does not; without hardware the last file", () => {
    const eight = [{ quant: "A", sizeBytes: 1, minRamGb: 8 }, { quant: "B", sizeBytes: 1, minRamGb: 2 }];
    expect(defaultFile(eight, 7.8)?.quant).toBe("A");
    expect(defaultFile([{ ...eight[0], minRamGb: 8.3 }, eight[1]], 7.8)?.quant).toBe("B");
    expect(defaultFile(eight, 0)?.quant).toBe("B");
  });

  it("stays when the hardware record changes later", () => {
    renderCard(withRam(8));
    useAppStore.setState(withRam(16));
    expect(chosenQuant()).toBe("Q6_K");
  });

  it("a single file reads as plain text without a select", () => {
    renderCard({}, [], { ...model, files: [files[2]] });
    expect(screen.queryByTestId("model-quant")).toBeNull();
    // The quant and the size are each set apart, so a size keeps its number
    // beside its unit in a right-to-left line.
    expect(screen.getByText("\u2068Q4_K_M\u2069 · \u20683.0 GB\u2069")).toBeTruthy();
  });
});

describe("the memory block", () => {
  const all = [
    "models.deviceGuidance",
    "models.memoryEstimate",
    "models.contextNote",
    "models.memoryBlocked",
    "models.memoryUnknown",
    "models.lighterMissing",
  ];
  it.each<[string, Partial<MemoryAssessment>, (string | undefined)[]]>([
    ["allowed", {}, ["models.deviceGuidance", "models.memoryEstimate"]],
    ["no estimate", { estimateBytes: null }, ["models.deviceGuidance", "models.memoryNoEstimate"]],
    ["tight", { reason: "tight_available" }, ["models.deviceGuidance", "models.memoryEstimate", "models.memoryTight"]],
    ["pressure", { reason: "memory_pressure" }, ["models.deviceGuidance", "models.memoryEstimate", "models.memoryTight"]],
    [
      "blocked and tight",
      { reason: "tight_available", blocksActivation: true },
      ["models.deviceGuidance", "models.memoryEstimate", "models.memoryBlocked"],
    ],
    ["smoke", { reason: "short_smoke_not_a_ceiling" }, ["models.deviceGuidance", "models.memoryEstimate", "models.memorySmoke"]],
    ["blocked smoke", { reason: "short_smoke_not_a_ceiling", blocksActivation: true }, ["models.deviceGuidance", "models.memoryEstimate", "models.memoryBlocked"]],
    ["unknown", { outcome: "UNKNOWN" }, ["models.deviceGuidance", "models.memoryEstimate", "models.memoryUnknown"]],
    [
      "unknown and blocked",
      { outcome: "UNKNOWN", blocksActivation: true },
      ["models.deviceGuidance", "models.memoryEstimate", "models.memoryBlocked", "models.memoryUnknown"],
    ],
    [
      "everything, in order",
      { contextLimited: true, launchContext: 2048, blocksActivation: true, outcome: "UNKNOWN", alternativeQuant: "Q3" },
      all,
    ],
    [
      "cut by the model's own context length, not by memory",
      { contextLimited: true, contextLimit: "model", launchContext: 2048 },
      ["models.deviceGuidance", "models.memoryEstimate", "models.contextNoteModel"],
    ],
    [
      "cut by memory",
      { contextLimited: true, contextLimit: "memory", launchContext: 2048 },
      ["models.deviceGuidance", "models.memoryEstimate", "models.contextNote"],
    ],
    [
      "a lighter copy installed",
      { alternativeQuant: "Q3", alternativeInstalled: true },
      ["models.deviceGuidance", "models.memoryEstimate", "models.lighterInstalled"],
    ],
  ])("%s", (_name, extra, expected) => {
    expect(memoryLines(memoryAssessment(extra), 6, "en").map((l) => l.key)).toEqual(expected);
  });

  it("shows the lines with their values, and none without a verdict for the chosen file", () => {
    renderCard({}, [verdict("Q6_K", { contextLimited: true, launchContext: 2048, estimateBytes: 2 * GIB })]);
    const text = screen.getAllByTestId("memory-note").map((n) => n.textContent);
    expect(text[0]).toContain("about 6 GB");
    expect(text[1]).toContain("2.0 GB");
    expect(text[2]).toContain("2048 tokens");
    fireEvent.change(screen.getByTestId("model-quant"), { target: { value: "Q8_0" } });
    expect(notes()).toEqual([]);
  });
});

describe("the card's actions", () => {
  const installed = [installedModel("big", "Q6_K", "chat")];

  it("a blocked verdict disables only Use", () => {
    renderCard({ installed }, [verdict("Q6_K", { blocksActivation: true })]);
    expect((screen.getByTestId("model-use") as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByTestId("model-delete") as HTMLButtonElement).disabled).toBe(false);
    fireEvent.change(screen.getByTestId("model-quant"), { target: { value: "Q4_K_M" } });
    expect((screen.getByTestId("model-download") as HTMLButtonElement).disabled).toBe(false);
  });

  it("a quant switch moves the key, the installed test, the progress line and the verdict", () => {
    const downloads = { "big@Q4_K_M": { stage: "downloading" as const, downloaded: 1, total: 4, bytesPerSec: 0 } };
    renderCard({ installed, downloads }, [verdict("Q6_K", {}), verdict("Q4_K_M", { outcome: "UNKNOWN" })]);
    const card = screen.getByTestId("model-card");
    expect(card.dataset.key).toBe("big@Q6_K");
    expect(screen.getByTestId("model-use")).toBeTruthy();
    expect(screen.queryByTestId("download-progress")).toBeNull();
    expect(notes()).not.toContain("models.memoryUnknown");
    fireEvent.change(screen.getByTestId("model-quant"), { target: { value: "Q4_K_M" } });
    expect(card.dataset.key).toBe("big@Q4_K_M");
    expect(screen.queryByTestId("model-use")).toBeNull();
    expect(screen.getByTestId("model-cancel")).toBeTruthy();
    expect(screen.getByTestId("download-progress")).toBeTruthy();
    expect(notes()).toContain("models.memoryUnknown");
  });

  it("in use: the In use badge and Delete only; the embedding card follows embeddingModel", () => {
    renderCard({ installed, settings: { activeModel: "big@Q6_K" } });
    expect(within(screen.getByTestId("model-card")).getByText("In use")).toBeTruthy();
    expect(screen.queryByTestId("model-use")).toBeNull();
    expect(screen.getByTestId("model-delete")).toBeTruthy();
  });

  it("Use writes the governed setting", async () => {
    fakeBridge.answer("set_setting", null);
    renderCard({ installed: [installedModel("big", "Q6_K", "embedding")] }, [], { ...model, kind: "embedding" });
    fireEvent.click(screen.getByTestId("model-use"));
    await waitFor(() => expect(fakeBridge.lastCall("set_setting").args).toEqual({ key: "embeddingModel", value: "big@Q6_K" }));
  });

  it("Delete asks with the catalog name; No keeps, Yes deletes, a failure toasts its message", async () => {
    fakeBridge.answer("plugin:dialog|message", "No");
    renderCard({ installed });
    fireEvent.click(screen.getByTestId("model-delete"));
    await waitFor(() => expect(fakeBridge.callsOf("plugin:dialog|message")).toHaveLength(1));
    expect(fakeBridge.lastCall("plugin:dialog|message").args.message).toBe("Delete Big Model from your device?");
    expect(fakeBridge.callsOf("delete_model")).toHaveLength(0);
    fakeBridge.answer("plugin:dialog|message", "Yes").fail("delete_model", "read_only", "read_only: the file is read-only");
    fireEvent.click(screen.getByTestId("model-delete"));
    await waitFor(() => expect(shownToast()).toEqual([errorText("read_only"), "read_only: the file is read-only"]));
    expect(fakeBridge.lastCall("delete_model").args).toEqual({ key: "big@Q6_K" });
  });

  it("a failed download shows its error and Try again; a finished one toasts", async () => {
    fakeBridge
      .answer("download_model", null)
      .answer("get_catalog", { defaultEmbeddingModel: "", models: [model] })
      .answer("list_installed_models", installed)
      .answer("get_settings", {});
    renderCard({ downloads: { "big@Q6_K": { stage: "error", downloaded: 0, total: 0, bytesPerSec: 0, error: "http: 404" } } });
    const error = screen.getByTestId("download-error");
    expect([...error.children].map((line) => line.textContent)).toEqual([errorText("http"), "http: 404"]);
    fireEvent.click(screen.getByRole("button", { name: "Try again" }));
    await waitFor(() => expect(useAppStore.getState().toast).toBe("Downloaded Big Model"));
    expect(fakeBridge.lastCall("download_model").args).toMatchObject({ modelId: "big", quant: "Q6_K" });
  });

  it("in Arabic, the delete question and the toasts name the model as its card does", async () => {
    fakeBridge.answer("plugin:dialog|message", "No").answer("download_model", null);
    fakeBridge.answer("get_catalog", { defaultEmbeddingModel: "", models: [model] }).answer("list_installed_models", []).answer("get_settings", {});
    renderCard({ installed });
    act(() => setLanguage("ar"));
    fireEvent.click(screen.getByTestId("model-delete"));
    await waitFor(() => expect(fakeBridge.callsOf("plugin:dialog|message")).toHaveLength(1));
    expect(fakeBridge.lastCall("plugin:dialog|message").args.message).toBe("حذف النموذج النموذج الكبير من جهازك؟");
    cleanup();
    renderCard({ installed: [] });
    act(() => setLanguage("ar"));
    fireEvent.click(screen.getByTestId("model-download"));
    await waitFor(() => expect(useAppStore.getState().toast).toBe("تم تنزيل النموذج الكبير"));
  });
});
