import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import type { Assistant } from "../../api/types";
import { setLanguage, errorText } from "../../i18n";
import { useAppStore } from "../../store/app-store";
import { fakeBridge } from "../../test/fake-bridge";
import { assistant, conversation, installedModel, shownToast } from "../../test/fixtures";
import { emptyAssistant, maxTokensValue } from "./assistant-editor";
import { AssistantsPage } from "./assistants-page";

const general = assistant("sorvi", { name: "Sorvi", isPreset: true, systemPrompt: "You are Sorvi." });
const docs = assistant("docs", { name: "Docs", isPreset: true, useKnowledge: true });
const poet = assistant("poet", {
  name: "Poet",
  avatar: "📝",
  description: "Writes poems",
  systemPrompt: "You are a poet.",
  temperature: 1,
  maxTokens: 2048,
  modelId: "gone@Q4",
  createdAt: 11,
  updatedAt: 22,
});

function setUp(list: Assistant[] = [general, docs, poet]) {
  setLanguage("en");
  fakeBridge.answer("list_assistants", list).answer("list_documents", []);
  useAppStore.setState({
    assistants: list,
    installed: [installedModel("chat-4b", "Q4_K_M", "chat"), installedModel("embed", "Q8_0", "embedding")],
  });
  render(<AssistantsPage />);
}

const card = (id: string) => screen.getAllByTestId("assistant-card").find((c) => c.dataset.assistantId === id)!;
const editor = () => screen.getByTestId("assistant-editor");
const saveButton = () => screen.getByTestId("assistant-save") as HTMLButtonElement;
const type = (testId: string, value: string) => fireEvent.change(screen.getByTestId(testId), { target: { value } });
const openEditor = (id: string) => fireEvent.click(within(card(id)).getByTestId("assistant-edit"));

describe("the grid", () => {
  it("has no delete on sorvi and one on the other presets; the chat button opens a conversation", async () => {
    fakeBridge.answer("create_conversation", conversation("n", "", { assistantId: "poet" })).answer("list_conversations", []);
    setUp();
    expect(within(card("sorvi")).queryByTestId("assistant-delete")).toBeNull();
    expect(within(card("docs")).getByTestId("assistant-delete")).toBeTruthy();
    expect(within(card("docs")).getByText("Built-in")).toBeTruthy();
    fireEvent.click(within(card("poet")).getByTestId("assistant-chat"));
    await waitFor(() => expect(useAppStore.getState().view).toBe("chat"));
    expect(fakeBridge.lastCall("create_conversation").args).toEqual({ assistantId: "poet" });
  });

  it("delete asks with the name: No keeps it, Yes deletes and reloads, a failure toasts", async () => {
    fakeBridge.answer("plugin:dialog|message", "No").answer("delete_assistant", null);
    setUp();
    fireEvent.click(within(card("poet")).getByTestId("assistant-delete"));
    await waitFor(() => expect(fakeBridge.callsOf("plugin:dialog|message")).toHaveLength(1));
    expect(fakeBridge.lastCall("plugin:dialog|message").args.message).toBe('Delete assistant "Poet" and its files?');
    expect(fakeBridge.callsOf("delete_assistant")).toHaveLength(0);
    fakeBridge.answer("plugin:dialog|message", "Yes").answer("list_assistants", [general, docs]);
    fireEvent.click(within(card("poet")).getByTestId("assistant-delete"));
    await waitFor(() => expect(screen.getAllByTestId("assistant-card")).toHaveLength(2));
    expect(fakeBridge.lastCall("delete_assistant").args).toEqual({ id: "poet" });
    fakeBridge.fail("delete_assistant", "forbidden", "forbidden: preset");
    fireEvent.click(within(card("docs")).getByTestId("assistant-delete"));
    await waitFor(() => expect(shownToast()).toEqual([errorText("forbidden"), "forbidden: preset"]));
  });
});

describe("the editor", () => {
  it("a new assistant: blank names keep Save disabled; the first save stays open and shows the file list", async () => {
    const stored = assistant("new1", { name: "Helper", systemPrompt: "Translate letters.", useKnowledge: true, avatar: "🤖" });
    fakeBridge.answer("save_assistant", stored);
    setUp();
    fireEvent.click(screen.getByTestId("assistant-create"));
    expect(within(editor()).getByText("Write instructions to see starter prompts.")).toBeTruthy();
    expect(saveButton().disabled).toBe(true);
    type("assistant-name", "   ");
    expect(saveButton().disabled).toBe(true);
    type("assistant-name", "  Helper ");
    fireEvent.click(screen.getByRole("switch"));
    expect(screen.getByText("Save the assistant before adding files.")).toBeTruthy();
    fakeBridge.answer("list_assistants", [general, docs, poet, stored]);
    fireEvent.click(saveButton());
    await waitFor(() => expect(screen.getByTestId("knowledge-panel")).toBeTruthy());
    expect(screen.queryByText("Save the assistant before adding files.")).toBeNull();
    expect(editor()).toBeTruthy();
    expect(useAppStore.getState().toast).toBe("Assistant saved");
    expect(fakeBridge.lastCall("save_assistant").args.assistant).toEqual({ ...emptyAssistant, name: "Helper", useKnowledge: true });
    expect(emptyAssistant).toMatchObject({ id: "", avatar: "🤖", modelId: null, temperature: 0.7, topP: 0.9, maxTokens: 1024 });
    // The panel asks for its files from an effect after it is first drawn.
    await waitFor(() => expect(fakeBridge.callsOf("list_documents")).not.toHaveLength(0));
    expect(fakeBridge.lastCall("list_documents").args).toEqual({ scope: { kind: "assistant", id: "new1" } });
  });

  it("the starter prompts follow the typed instructions; presets have no preview", () => {
    setUp();
    fireEvent.click(screen.getByTestId("assistant-create"));
    type("assistant-prompt", "Translate the user's letters into formal Arabic. Summarize long reports in five points.");
    const first = screen.getAllByTestId("starter-prompt").map((p) => p.textContent);
    expect(first.length).toBeGreaterThan(0);
    type("assistant-prompt", "Explain physics concepts to high school students with everyday examples.");
    expect(screen.getAllByTestId("starter-prompt").map((p) => p.textContent)).not.toEqual(first);
    fireEvent.click(within(editor()).getByText("Close"));
    openEditor("docs");
    expect(screen.queryByTestId("starter-preview")).toBeNull();
  });

  it("an existing assistant: every field goes back, the temperature reads with one decimal, saving closes", async () => {
    fakeBridge.answer("save_assistant", poet);
    setUp();
    openEditor("poet");
    expect(within(screen.getByRole("dialog")).getByRole("heading").textContent).toBe("Edit assistant");
    expect(within(editor()).getByText("Creativity (1.0)")).toBeTruthy();
    const select = screen.getByTestId("assistant-model") as HTMLSelectElement;
    expect([...select.options].map((o) => o.value)).toEqual(["", "chat-4b@Q4_K_M"]);
    fireEvent.change(screen.getByTestId("assistant-temperature"), { target: { value: "0.3" } });
    expect(within(editor()).getByText("Creativity (0.3)")).toBeTruthy();
    fireEvent.click(saveButton());
    await waitFor(() => expect(screen.queryByTestId("assistant-editor")).toBeNull());
    expect(fakeBridge.lastCall("save_assistant").args.assistant).toEqual({ ...poet, temperature: 0.3 });
  });

  it.each([
    ["", 2048],
    ["  ", 2048],
    ["4096", 4096],
    ["10", 10],
    ["0", 0],
  ])("max tokens typed as %j saves %s", async (typed, saved) => {
    fakeBridge.answer("save_assistant", poet);
    setUp();
    openEditor("poet");
    type("assistant-max-tokens", typed);
    fireEvent.click(saveButton());
    await waitFor(() => expect(fakeBridge.callsOf("save_assistant")).toHaveLength(1));
    expect(fakeBridge.lastCall("save_assistant").args.assistant).toMatchObject({ maxTokens: saved });
  });

  it("a failed save toasts its message and leaves the dialog as it was", async () => {
    fakeBridge.fail("save_assistant", "invalid", "invalid: name taken");
    setUp();
    openEditor("poet");
    type("assistant-name", "Poet 2");
    fireEvent.click(saveButton());
    await waitFor(() => expect(shownToast()).toEqual([errorText("invalid"), "invalid: name taken"]));
    await act(() => Promise.resolve());
    expect((screen.getByTestId("assistant-name") as HTMLInputElement).value).toBe("Poet 2");
    expect(saveButton().disabled).toBe(false);
  });

  it("the avatar takes at most 4 characters", () => {
    setUp();
    fireEvent.click(screen.getByTestId("assistant-create"));
    expect(screen.getByTestId("assistant-avatar").getAttribute("maxlength")).toBe("4");
    expect(maxTokensValue("abc", 512)).toBe(512);
  });
});
