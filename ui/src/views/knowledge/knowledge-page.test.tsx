import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import type { DocumentInfo, KnowledgeEvent } from "../../api/types";
import { setLanguage, errorText } from "../../i18n";
import { useAppStore, type AppState } from "../../store/app-store";
import { controlledStream, fakeBridge } from "../../test/fake-bridge";
import {
  assistant,
  catalog,
  conversation,
  documentInfo,
  drawnRuns,
  installedModel,
  LATIN_ARABIC_FILE_NAMES,
  shownToast,
} from "../../test/fixtures";
import ar from "../../i18n/ar.json";
import en from "../../i18n/en.json";
import { DocumentRow } from "./document-row";
import { KnowledgePage } from "./knowledge-page";
import { KnowledgePanel } from "./knowledge-panel";

const docsAssistant = assistant("docs", { name: "Docs", avatar: "📚", isPreset: true });
const general = assistant("sorvi", { name: "Sorvi", isPreset: true });
const embedder = installedModel("embed-small", "Q8_0", "embedding");
const flush = () => act(() => new Promise((resolve) => setTimeout(resolve, 0)));
const rows = () => screen.queryAllByTestId("document-row").map((r) => `${r.dataset.docId}:${r.dataset.status}`);

function setUp(documents: DocumentInfo[], store: Partial<AppState> = {}) {
  setLanguage("en");
  fakeBridge.answer("list_documents", documents).answer("supported_file_types", ["pdf", "txt"]);
  useAppStore.setState({ assistants: [general, docsAssistant], catalog, installed: [], conversations: [], ...store });
  return render(<KnowledgePage />);
}

describe("DocumentRow", () => {
  it.each([
    [{ chunkCount: 0, embeddedCount: 0 }, false],
    [{ chunkCount: 10, embeddedCount: 9 }, true],
    [{ chunkCount: 10, embeddedCount: 10 }, false],
  ])("%j keyword only: %s", (counts, note) => {
    setLanguage("en");
    render(<DocumentRow doc={documentInfo("a", counts)} lang="en" onDelete={() => {}} />);
    const meta = screen.getByTestId("document-meta").textContent!;
    expect(meta.startsWith(`2 KB · ${counts.chunkCount} chunks`)).toBe(true);
    expect(meta.includes("keyword search only")).toBe(note);
  });

  it.each([
    ["en", "no_text: empty file", en.errors.no_text],
    ["ar", "parse_failed: bad xref table", ar.errors.parse_failed],
    ["ar", "a line without a code", ar.errors.generic],
  ])("in %s, an error line %j reads as the table's text with the line in full as detail", (language, line, text) => {
    setLanguage(language);
    render(<DocumentRow doc={documentInfo("a", { status: "error", error: line, sizeBytes: 0 })} lang={language} onDelete={() => {}} />);
    expect(screen.getByTestId("document-error").firstElementChild!.textContent).toBe(text);
    const detail = screen.getByTestId("document-error-detail");
    expect([detail.textContent, detail.title, detail.getAttribute("dir")]).toEqual([line, line, "auto"]);
    // An empty file's size carries its unit.
    expect(screen.getByTestId("document-meta").textContent).toMatch(language === "en" ? /^0 B · / : /^0 بايت · /);
  });
});

describe("KnowledgePage", () => {
  it("owners: an assistant by its label, a chat by its title, a vanished chat as untitled", async () => {
    setUp(
      [
        documentInfo("a", { assistantId: "docs" }),
        documentInfo("b", { conversationId: "c1" }),
        documentInfo("c", { conversationId: "gone" }),
        documentInfo("d", { assistantId: "deleted" }),
      ],
      { conversations: [conversation("c1", "Trip")] },
    );
    await waitFor(() => expect(screen.getAllByTestId("document-owner")).toHaveLength(4));
    expect(screen.getAllByTestId("document-owner").map((o) => o.textContent)).toEqual([
      "📚 Docs",
      "Attached in chat “Trip”",
      "Attached in chat “Untitled chat”",
      "",
    ]);
    expect(fakeBridge.lastCall("list_documents").args).toEqual({ scope: { kind: "all" } });
  });

  it("a name of Latin then an Arabic word draws its extension after the word, in the name's direction", async () => {
    setUp(LATIN_ARABIC_FILE_NAMES.map(([name], i) => documentInfo(`n${i}`, { name })));
    await waitFor(() => expect(screen.getAllByTestId("document-name")).toHaveLength(LATIN_ARABIC_FILE_NAMES.length));
    expect(screen.getAllByTestId("document-name").map(drawnRuns)).toEqual(LATIN_ARABIC_FILE_NAMES.map(([, runs]) => runs));
  });

  it("empty state; a cancelled dialog calls nothing and leaves the button enabled", async () => {
    fakeBridge.answer("plugin:dialog|open", null);
    setUp([]);
    expect(await screen.findByText("No files yet")).toBeTruthy();
    fireEvent.click(screen.getByTestId("knowledge-upload"));
    await flush();
    expect(fakeBridge.lastCall("plugin:dialog|open").args).toEqual({
      multiple: true,
      filters: [{ name: "Documents", extensions: ["pdf", "txt"] }],
    });
    expect(fakeBridge.callsOf("add_documents")).toHaveLength(0);
    expect((screen.getByTestId("knowledge-upload") as HTMLButtonElement).disabled).toBe(false);
  });

  it("an upload moves a document to the top on each event, shows progress, then reloads", async () => {
    const upload = controlledStream<KnowledgeEvent>("add_documents");
    fakeBridge.answer("plugin:dialog|open", "/docs/b.pdf");
    setUp([documentInfo("a"), documentInfo("b", { status: "processing" })]);
    await waitFor(() => expect(rows()).toEqual(["a:ready", "b:processing"]));
    fireEvent.change(screen.getByTestId("knowledge-target"), { target: { value: "sorvi" } });
    fireEvent.click(screen.getByTestId("knowledge-upload"));
    await waitFor(() => expect(fakeBridge.callsOf("add_documents")).toHaveLength(1));
    expect(fakeBridge.lastCall("add_documents").args).toMatchObject({
      paths: ["/docs/b.pdf"],
      assistantId: "sorvi",
      conversationId: null,
    });
    act(() => upload.emit({ type: "document", document: documentInfo("b", { status: "ready" }) }));
    expect(rows()).toEqual(["b:ready", "a:ready"]);
    expect(screen.getByTestId("knowledge-progress").textContent).toBe("b.pdf");
    act(() => upload.emit({ type: "embedding", done: 3 }));
    expect(screen.getByTestId("knowledge-progress").textContent).toBe("Indexing chunks: 3");
    expect((screen.getByTestId("knowledge-upload") as HTMLButtonElement).disabled).toBe(true);
    fakeBridge.answer("list_documents", [documentInfo("b"), documentInfo("a")]);
    await act(async () => upload.settle.resolve(null));
    await waitFor(() => expect(screen.queryByTestId("knowledge-progress")).toBeNull());
    expect(fakeBridge.callsOf("list_documents")).toHaveLength(2);
  });

  it.each([
    ["embedding_deferred", "A reply is using memory, so semantic indexing will wait. Keyword search still works."],
    ["embedding_deferred ", "Semantic indexing failed; keyword search will be used."],
    ["engine crashed", "Semantic indexing failed; keyword search will be used."],
  ])("an embeddingError %j toasts", async (message, toast) => {
    fakeBridge.answer("plugin:dialog|open", ["/a.pdf"]).stream("add_documents", [{ type: "embeddingError", message }]);
    setUp([]);
    fireEvent.click(screen.getByTestId("knowledge-upload"));
    await waitFor(() => expect(useAppStore.getState().toast).toBe(toast));
  });

  it("a refused upload toasts its message and keeps the documents that arrived", async () => {
    fakeBridge
      .answer("plugin:dialog|open", ["/a.pdf"])
      .stream("add_documents", [{ type: "document", document: documentInfo("new") }], {
        fail: { code: "error", message: "Command add_documents not found" },
      });
    setUp([]);
    fireEvent.click(screen.getByTestId("knowledge-upload"));
    await waitFor(() => expect(shownToast()).toEqual([errorText("error"), "Command add_documents not found"]));
    expect(rows()).toEqual(["new:ready"]);
    expect(fakeBridge.callsOf("list_documents")).toHaveLength(1);
  });

  it("the target starts on the documents preset, else on the first assistant", async () => {
    fakeBridge.answer("plugin:dialog|open", "/a.pdf").answer("add_documents", []);
    setUp([]);
    expect((screen.getByTestId("knowledge-target") as HTMLSelectElement).value).toBe("docs");
    act(() => useAppStore.setState({ assistants: [assistant("u1"), general] }));
    expect((screen.getByTestId("knowledge-target") as HTMLSelectElement).value).toBe("u1");
    fireEvent.click(screen.getByTestId("knowledge-upload"));
    await waitFor(() => expect(fakeBridge.lastCall("add_documents").args.assistantId).toBe("u1"));
  });

  it.each<[string, DocumentInfo[], boolean, boolean]>([
    ["a ready document lacks vectors", [documentInfo("a", { chunkCount: 4, embeddedCount: 1 })], true, true],
    ["no search model", [documentInfo("a", { chunkCount: 4, embeddedCount: 1 })], false, false],
    ["only processing or error documents lack vectors", [
      documentInfo("a", { status: "processing", chunkCount: 4, embeddedCount: 0 }),
      documentInfo("b", { status: "error", chunkCount: 2, embeddedCount: 0 }),
    ], true, false],
    ["everything indexed", [documentInfo("a", { chunkCount: 4, embeddedCount: 4 })], true, false],
  ])("re-index card: %s", async (_name, documents, withEmbedder, shown) => {
    setUp(documents, { installed: withEmbedder ? [embedder] : [] });
    await waitFor(() => expect(screen.getAllByTestId("document-row")).toHaveLength(documents.length));
    expect(screen.queryByTestId("reindex-card") !== null).toBe(shown);
    expect(screen.queryByTestId("embedder-card") !== null).toBe(!withEmbedder);
  });

  it("re-indexing shows its progress and reloads", async () => {
    const pass = controlledStream<KnowledgeEvent>("embed_documents");
    setUp([documentInfo("a", { chunkCount: 4, embeddedCount: 1 })], { installed: [embedder] });
    fireEvent.click(await screen.findByTestId("reindex-button"));
    act(() => pass.emit({ type: "embedding", done: 2 }));
    expect(screen.getByTestId("knowledge-progress").textContent).toBe("Indexing chunks: 2");
    expect((screen.getByTestId("reindex-button") as HTMLButtonElement).disabled).toBe(true);
    fakeBridge.answer("list_documents", [documentInfo("a", { chunkCount: 4, embeddedCount: 4 })]);
    // The pass ends on its call, with no embeddingDone event.
    await act(async () => pass.settle.resolve(null));
    await waitFor(() => expect(screen.queryByTestId("reindex-card")).toBeNull());
    expect(screen.queryByTestId("knowledge-progress")).toBeNull();
  });

  it("a failed file-type query and a rejected re-index toast their messages", async () => {
    setUp([documentInfo("a", { chunkCount: 4, embeddedCount: 1 })], { installed: [embedder] });
    fakeBridge.fail("supported_file_types", "database_busy", "database_busy: restoring");
    fireEvent.click(screen.getByTestId("knowledge-upload"));
    await waitFor(() => expect(shownToast()).toEqual([errorText("database_busy"), "database_busy: restoring"]));
    expect(fakeBridge.callsOf("plugin:dialog|open")).toHaveLength(0);
    fakeBridge.fail("embed_documents", "no_embedding_model", "no_embedding_model: none");
    fireEvent.click(await screen.findByTestId("reindex-button"));
    await waitFor(() => expect(shownToast()).toEqual([errorText("no_embedding_model"), "no_embedding_model: none"]));
    expect((screen.getByTestId("reindex-button") as HTMLButtonElement).disabled).toBe(false);
  });

  it("the search model downloads with progress, toasts, and the list is read again later", async () => {
    const download = controlledStream("download_model");
    fakeBridge.answer("get_catalog", catalog).answer("get_settings", {}).answer("list_installed_models", []);
    setUp([]);
    fireEvent.click(screen.getByTestId("embedder-download"));
    act(() => download.emit({ type: "progress", downloaded: 50, total: 100, bytesPerSec: 10 }));
    expect(screen.getByTestId("embedder-progress").querySelector("[role=progressbar]")!.getAttribute("aria-valuenow")).toBe("50");
    expect((screen.getByTestId("embedder-download") as HTMLButtonElement).disabled).toBe(true);
    await act(async () => download.settle.resolve(null));
    await waitFor(() => expect(useAppStore.getState().toast).toBe("The file search model is ready."));
    await waitFor(() => expect(fakeBridge.callsOf("list_documents")).toHaveLength(2), { timeout: 3000 });
  });

  it("a row's delete removes it without asking; a failed list toasts", async () => {
    fakeBridge.answer("delete_document", null);
    setUp([documentInfo("a")]);
    fireEvent.click(await screen.findByTestId("document-delete"));
    fakeBridge.fail("list_documents", "database_busy", "database_busy: restoring");
    await waitFor(() => expect(shownToast()).toEqual([errorText("database_busy"), "database_busy: restoring"]));
    expect(fakeBridge.lastCall("delete_document").args).toEqual({ id: "a" });
    expect(fakeBridge.callsOf("plugin:dialog|message")).toHaveLength(0);
  });
});

describe("KnowledgePanel", () => {
  it("lists the assistant's documents; the button reads Add files until the first count", async () => {
    const upload = controlledStream<KnowledgeEvent>("add_documents");
    fakeBridge
      .answer("list_documents", [])
      .answer("supported_file_types", ["pdf"])
      .answer("plugin:dialog|open", "/a.pdf");
    setLanguage("en");
    render(<KnowledgePanel assistantId="u1" />);
    expect(await screen.findByText("This assistant has no files yet.")).toBeTruthy();
    expect(fakeBridge.lastCall("list_documents").args).toEqual({ scope: { kind: "assistant", id: "u1" } });
    const button = screen.getByTestId("panel-upload") as HTMLButtonElement;
    fireEvent.click(button);
    await waitFor(() => expect(button.disabled).toBe(true));
    expect(button.textContent).toBe("Add files");
    act(() => upload.emit({ type: "document", document: documentInfo("d", { status: "processing" }) }));
    expect(rows()).toEqual(["d:processing"]);
    act(() => upload.emit({ type: "embedding", done: 5 }));
    expect(button.textContent).toBe("Indexing chunks: 5");
    expect(fakeBridge.lastCall("add_documents").args).toMatchObject({ assistantId: "u1", conversationId: null });
    fakeBridge.answer("list_documents", [documentInfo("d")]);
    await act(async () => upload.settle.resolve(null));
    await waitFor(() => expect(button.textContent).toBe("Add files"));
    expect(rows()).toEqual(["d:ready"]);
  });
});

describe("KnowledgePage with a large knowledge base", () => {
  it("draws only the entries in sight with their owners, and later ones as the view scrolls", async () => {
    const many = Array.from({ length: 1000 }, (_, i) => documentInfo(`d${i}`, { assistantId: "docs" }));
    setUp(many);
    await waitFor(() => expect(rows()[0]).toBe("d0:ready"));
    expect(rows().length).toBeLessThan(40);
    expect(screen.getAllByTestId("document-owner")[0].textContent).toBe("📚 Docs");
    const scroller = screen.getByTestId("knowledge-page").parentElement!;
    act(() => {
      scroller.scrollTop = scroller.scrollHeight;
      fireEvent.scroll(scroller);
    });
    expect(rows()).toContain("d999:ready");
    expect(rows()).not.toContain("d0:ready");
  });
});
