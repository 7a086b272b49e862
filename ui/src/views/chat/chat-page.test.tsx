import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import type { ChatEvent, ChatMessage, DocumentInfo, KnowledgeEvent } from "../../api/types";
import i18n, { setLanguage } from "../../i18n";
import { useAppStore, type AppState } from "../../store/app-store";
import { controlledStream, fakeBridge } from "../../test/fake-bridge";
import { assistant, catalog, conversation, documentInfo, installedModel, message } from "../../test/fixtures";
import { nextFrame } from "../../test/frames";
import { AppShell } from "../../components/frame/app-shell";
import { ChatPage } from "./chat-page";

const state = useAppStore.getState;
const general = assistant("sorvi", { name: "Sorvi", description: "The general assistant" });
const poet = assistant("poet", { name: "Poet", avatar: "📝" });
const question = message("q1", "A", "user", "hello");
const answer = message("r1", "A", "assistant", "Hi **there**");

function setUp(store: Partial<AppState> = {}) {
  setLanguage("en");
  useAppStore.setState({
    assistants: [general, poet],
    conversations: [conversation("A", "Trip", { assistantId: "poet" }), conversation("B", "Other")],
    activeId: "A",
    messages: [],
    ...store,
  });
  return render(<ChatPage />);
}

const input = () => screen.getByTestId("composer-input") as HTMLTextAreaElement;
const type = (text: string) => fireEvent.change(input(), { target: { value: text } });
const enter = () => fireEvent.keyDown(input(), { key: "Enter" });
const bubbles = () => screen.queryAllByTestId("message").map((m) => `${m.dataset.role}:${m.textContent}`);
const flush = () => act(() => new Promise((resolve) => setTimeout(resolve, 0)));

function doc(id: string, extra: Partial<DocumentInfo> = {}): DocumentInfo {
  return documentInfo(id, { conversationId: "A", sizeBytes: 10, ...extra });
}

beforeEach(() => {
  fakeBridge.answer("list_documents", []).answer("list_conversations", [conversation("A", "Trip")]);
});

describe("a reply in the view", () => {
  it("stages, then every delta on screen at once; stop leaves no banner", async () => {
    const reply = controlledStream<ChatEvent>("send_message");
    fakeBridge.answer("stop_generation", true).answer("get_messages", [question]);
    setUp();
    type("  hello  ");
    enter();
    expect(input().value).toBe("");
    expect(fakeBridge.lastCall("send_message").args).toMatchObject({ conversationId: "A", content: "hello" });
    expect(screen.getByTestId("reply-stage").textContent).toBe("Preparing…");
    expect(screen.queryByTestId("welcome")).toBeNull();
    act(() => reply.emit({ type: "userMessage", message: question }));
    act(() => reply.emit({ type: "status", stage: "searching_web" }));
    act(() => reply.emit({ type: "webQuery", query: "riyadh weather" }));
    expect(screen.getByTestId("reply-stage").textContent).toBe("Searching the web…");
    expect(screen.getByTestId("reply-progress").textContent).toContain("Searched: riyadh weather");
    let shown = "";
    for (const delta of ["The ", "answer ", "is **42**"]) {
      act(() => reply.emit({ type: "content", delta }));
      act(nextFrame);
      shown += delta;
      const live = screen.getAllByTestId("message").at(-1)!;
      expect(live.dataset.streaming).toBe("true");
      expect(live.textContent).toContain(shown.replace(/\*\*/g, "").trim());
    }
    expect(screen.queryByTestId("reply-progress")).toBeNull();
    // While the reply runs: stop instead of send, Enter keeps the text.
    expect(screen.queryByTestId("send-button")).toBeNull();
    type("next");
    enter();
    expect(input().value).toBe("next");
    expect(fakeBridge.callsOf("send_message")).toHaveLength(1);
    fireEvent.click(screen.getByTestId("stop-button"));
    await waitFor(() => expect(fakeBridge.callsOf("stop_generation")).toHaveLength(1));
    const cancelled = { code: "cancelled", message: "cancelled: stopped" };
    act(() => reply.emit({ type: "error", ...cancelled }));
    reply.settle.reject(cancelled);
    await flush();
    expect(screen.queryByTestId("chat-error")).toBeNull();
    expect(bubbles()).toEqual(["user:hello"]);
    expect(screen.getByTestId("send-button")).toBeTruthy();
  });

  it("done replaces the streaming bubble with the stored message, which offers regenerate", async () => {
    const reply = controlledStream<ChatEvent>("send_message");
    setUp({ messages: [question] });
    type("hello");
    fireEvent.click(screen.getByTestId("send-button"));
    act(() => reply.emit({ type: "reasoning", delta: "thinking it over" }));
    act(nextFrame);
    expect(screen.getByRole("button", { name: /Thinking/ })).toBeTruthy();
    act(() => reply.emit({ type: "content", delta: "Hi" }));
    act(nextFrame);
    act(() => reply.emit({ type: "done", message: { ...answer, tokensPerSec: 9.96 } }));
    reply.settle.resolve(null);
    await flush();
    expect(bubbles()).toEqual(["user:hello", "assistant:Hi there10.0 tok/s"]);
    const regenerate = controlledStream<ChatEvent>("regenerate_message");
    fireEvent.click(screen.getByRole("button", { name: "Regenerate" }));
    expect(fakeBridge.lastCall("regenerate_message").args).toMatchObject({ conversationId: "A" });
    expect(bubbles()).toEqual(["user:hello"]);
    act(() => regenerate.emit({ type: "content", delta: "Again" }));
    act(nextFrame);
    expect(screen.queryByRole("button", { name: "Regenerate" })).toBeNull();
  });

  it("an engine that stops mid-reply: its own text in the banner, the stored part marked as cut", async () => {
    const reply = controlledStream<ChatEvent>("send_message");
    const partial = { ...message("r2", "A", "assistant", "Half of"), cut: true };
    setUp();
    type("hello");
    enter();
    act(() => reply.emit({ type: "userMessage", message: question }));
    act(() => reply.emit({ type: "content", delta: "Half of" }));
    act(nextFrame);
    expect(screen.queryByTestId("reply-cut")).toBeNull();
    fakeBridge.answer("get_messages", [question, partial]);
    const stopped = {
      code: "engine_stopped",
      message: "engine_stopped: the model's engine stopped while answering; send again to restart it",
    };
    act(() => reply.emit({ type: "error", ...stopped }));
    reply.settle.reject(stopped);
    await flush();
    expect(screen.getByTestId("chat-error").textContent).toContain(
      "The model's engine stopped while answering, so the reply is cut short. Send again to restart it.",
    );
    const cut = "This reply was cut off before it finished.";
    expect(bubbles()).toEqual(["user:hello", `assistant:Half of${cut}`]);

    // The next reply in the conversation reloads the list: the mark stays on
    // the cut reply only.
    const whole = message("r3", "A", "assistant", "Whole");
    const next = controlledStream<ChatEvent>("send_message");
    fakeBridge.answer("get_messages", [question, partial, question, whole]);
    type("again");
    enter();
    act(() => next.emit({ type: "done", message: whole }));
    next.settle.resolve(null);
    await flush();
    expect(bubbles()).toEqual(["user:hello", `assistant:Half of${cut}`, "user:hello", "assistant:Whole"]);
  });

  it("the marks of stored replies show again when their conversation is opened again", async () => {
    const cutReply = { ...message("r2", "A", "assistant", "Half of"), cut: true };
    const unsearched = { ...message("r3", "A", "assistant", "From memory"), webQuery: "gold", webFailed: true };
    const searched = { ...message("r4", "A", "assistant", "Found"), webQuery: "silver" };
    const asked = (n: number) => message(`q${n}`, "A", "user", "hello");
    fakeBridge.on("get_messages", (args) =>
      (args as { conversationId: string }).conversationId === "A"
        ? [asked(1), cutReply, asked(2), unsearched, asked(3), searched]
        : [],
    );
    setUp();
    await act(() => state().openConversation("B"));
    expect(bubbles()).toEqual([]);
    await act(() => state().openConversation("A"));
    expect(bubbles()).toHaveLength(6);
    expect(screen.getAllByTestId("reply-cut")).toHaveLength(1);
    expect(screen.getAllByTestId("message")[1].textContent).toContain("This reply was cut off before it finished.");
    expect(screen.getAllByTestId("web-search-line").map((line) => line.textContent)).toEqual([
      i18n.t("chat.searchFailed", { query: "gold" }),
      i18n.t("chat.searched", { query: "silver" }),
    ]);
  });

  it("the stage line names the limit of a shorter context and says when the web search failed", async () => {
    const reply = controlledStream<ChatEvent>("send_message");
    setUp();
    type("hello");
    enter();
    const stage = () => screen.getByTestId("reply-stage").textContent;
    act(() => reply.emit({ type: "status", stage: "context_limited", limit: "model", tokens: 2048 }));
    expect(stage()).toBe(
      "This model reads at most 2048 tokens, its own limit, so it loads with 2048. Your saved context setting is not changed.",
    );
    act(() => reply.emit({ type: "status", stage: "context_limited", limit: "memory", tokens: 4096 }));
    expect(stage()).toBe("While memory is limited, this model loads with 4096 tokens. Your saved context setting is not changed.");

    act(() => reply.emit({ type: "webQuery", query: "riyadh weather" }));
    act(() => reply.emit({ type: "status", stage: "web_unavailable" }));
    const failed = "Web search for “riyadh weather” failed. The answer comes from what the model already knows.";
    expect(screen.getByTestId("reply-progress").textContent).toContain(failed);
    expect(screen.getByTestId("reply-progress").textContent).not.toContain("Searched:");
    act(() => reply.emit({ type: "status", stage: "generating" }));
    act(() => reply.emit({ type: "content", delta: "Sunny" }));
    act(nextFrame);
    expect(screen.getAllByTestId("message").at(-1)!.textContent).toContain(failed);
    const stored = { ...message("r2", "A", "assistant", "Sunny"), webQuery: "riyadh weather", webFailed: true };
    act(() => reply.emit({ type: "done", message: stored }));
    reply.settle.resolve(null);
    fakeBridge.answer("get_messages", [question, stored]);
    await flush();
    expect(bubbles()).toEqual(["user:hello", `assistant:Sunny${failed}`]);
  });

  it("regenerate sits on the last assistant message only; after a failure it stays on the earlier one", async () => {
    const earlier = message("r0", "A", "assistant", "first answer");
    fakeBridge.stream("send_message", [{ type: "userMessage", message: question }], {
      fail: { code: "engine_error", message: "engine_error: boom" },
    });
    fakeBridge.answer("get_messages", [message("q0", "A", "user"), earlier, question]);
    setUp({ messages: [message("q0", "A", "user"), message("x", "A", "assistant", "old"), earlier] });
    expect(screen.getAllByRole("button", { name: "Regenerate" })).toHaveLength(1);
    type("hello");
    enter();
    await flush();
    expect(bubbles().at(-1)).toBe("user:hello");
    const last = screen.getAllByTestId("message").at(-2)!;
    expect(within(last).getByRole("button", { name: "Regenerate" })).toBeTruthy();
    expect(screen.getByTestId("chat-error").textContent).toContain("The engine returned an error while generating.");
  });

  it("a reply streaming in another conversation is not shown; send stays available", () => {
    setUp({
      activeId: "B",
      streaming: { conversationId: "A", content: "elsewhere", reasoning: "", stage: "generating", citations: [], webQuery: null },
    });
    expect(screen.queryByText("elsewhere")).toBeNull();
    expect(screen.getByTestId("welcome")).toBeTruthy();
    type("hi");
    expect((screen.getByTestId("send-button") as HTMLButtonElement).disabled).toBe(false);
  });
});

describe("the error banner", () => {
  it.each([
    ["engine_missing", "The inference engine is missing. Please reinstall the app.", true],
    ["no_model", "No chat model is installed. Download one from the Models page.", true],
    ["busy", "A reply is already being generated in this chat.", false],
    ["strange_code", "Something went wrong.", false],
  ])("code %s", (code, text, toModels) => {
    setUp({ chatError: { code, message: `${code}: raw detail` } });
    const banner = screen.getByTestId("chat-error");
    expect(banner.textContent).toContain(text);
    const raw = within(banner).getByText(`${code}: raw detail`);
    expect(raw.getAttribute("dir")).toBe("ltr");
    const button = within(banner).queryByRole("button", { name: "Go to models" });
    expect(button !== null).toBe(toModels);
    if (button) {
      fireEvent.click(button);
      expect(state().view).toBe("models");
    }
    fireEvent.click(within(banner).getByRole("button", { name: "Close" }));
    expect(screen.queryByTestId("chat-error")).toBeNull();
    expect(state().chatError).toBeNull();
  });

  // The sizes come as the error's numbers; its text is only shown raw.
  const message = "message_too_long: the message is too long for this model's context";
  const ownCheck = { length: 9120, room: 4400 };
  const engines = { tokens: 4379, room: 4096 };
  it.each([
    ["en", ownCheck, "it has 9120 characters, and about 4400 fit"],
    ["ar", ownCheck, "عدد أحرفها 9120، ويتّسع السياق لنحو 4400 منها"],
    ["en", engines, "it comes to 4379 tokens, and the context holds 4096"],
    ["ar", engines, "بلغ طلبها مع المحادثة 4379 رمزاً، ويتّسع السياق لـ4096 منها"],
  ])("a message too long gives its size and the room in the banner's own sentence (%s)", (language, sizes, words) => {
    setUp({ chatError: { code: "message_too_long", message, ...sizes } });
    act(() => setLanguage(language));
    const sentence = screen.getByTestId("chat-error").querySelector("div > div")!;
    expect(sentence.textContent).toContain(words);
  });

  // An engine's refusal that gave only one count, or none, reads as the
  // plain sentence; a reply cut when the context filled was sent.
  it.each([
    ["en", "message_too_long", "the message is too long for this model's context: the prompt has 2368 tokens", "so it was not sent. Shorten it", { tokens: 2368 }],
    ["ar", "message_too_long", "the message is too long for this model's context, which holds 2048 tokens", "فلم تُرسَل. اختصرها", { room: 2048 }],
    ["en", "context_full", "the model's context filled while it answered", "so the reply is cut short. Your message was sent.", {}],
    ["ar", "context_full", "the model's context filled while it answered", "فبقي الرد ناقصاً. أُرسلت رسالتك.", {}],
  ])("the banner's sentence in %s for %s: %s", (language, code, message, words, sizes) => {
    setUp({ chatError: { code, message: `${code}: ${message}`, ...sizes } });
    act(() => setLanguage(language));
    const sentence = screen.getByTestId("chat-error").querySelector("div > div")!;
    expect(sentence.textContent).toContain(words);
    if (code === "context_full") expect(sentence.textContent).not.toMatch(/not sent|لم تُرسَل/);
  });

  // A reply cut when the context filled that left no text of its own on
  // screen: no word of a reply cut short.
  it.each([
    ["en", "regeneration", "that reply was cut off and not kept. The earlier reply stays as it was."],
    ["ar", "regeneration", "فانقطع ولم يُحفظ. بقي الرد السابق كما كان."],
    ["en", "noReply", "before it wrote any of the reply, so there is no reply. Your message was sent."],
    ["ar", "noReply", "قبل أن يكتب شيئاً من الرد، فلا رد. أُرسلت رسالتك."],
  ] as const)("the banner in %s for a context filled, %s", (language, contextCut, words) => {
    const message = "context_full: the model's context filled while it answered";
    setUp({ chatError: { code: "context_full", message, contextCut } });
    act(() => setLanguage(language));
    const sentence = screen.getByTestId("chat-error").querySelector("div > div")!;
    expect(sentence.textContent).toContain(words);
    expect(sentence.textContent).not.toMatch(/cut short|ناقصاً/);
  });
});

describe("the composer", () => {
  it("no conversation open: Enter creates one with the web search chosen before, and sends", async () => {
    fakeBridge
      .answer("create_conversation", conversation("N"))
      .answer("set_conversation_web_search", null)
      .stream("send_message", [])
      .answer("get_messages", []);
    setUp({ activeId: null });
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("New chat");
    expect(screen.queryByRole("combobox")).toBeNull();
    const toggle = screen.getByTestId("web-search-toggle");
    fireEvent.click(toggle);
    expect(toggle.getAttribute("aria-pressed")).toBe("true");
    expect(fakeBridge.callsOf("set_conversation_web_search")).toHaveLength(0);
    type("first question");
    enter();
    expect(input().value).toBe("");
    await waitFor(() => expect(fakeBridge.callsOf("send_message")).toHaveLength(1));
    expect(fakeBridge.lastCall("set_conversation_web_search").args).toEqual({ id: "N", enabled: true });
    expect(fakeBridge.lastCall("send_message").args).toMatchObject({ conversationId: "N", content: "first question" });
    expect(state().activeId).toBe("N");
  });

  type Key = { shiftKey?: boolean; isComposing?: boolean; keyCode?: number };
  it.each<[string, string, Key, boolean]>([
    // A line break and a composition are the text box's own business.
    ["Shift+Enter", "line one", { shiftKey: true }, false],
    ["Enter while composing", "مرحبا", { isComposing: true }, false],
    ["Enter ending a composition (key code 229)", "مرحبا", { keyCode: 229 }, false],
    ["spaces only", "   ", {}, true],
  ])("%s does not send", (_case, text, key, prevented) => {
    setUp();
    type(text);
    const event = new KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true, ...key });
    if (key.keyCode) Object.defineProperty(event, "keyCode", { value: key.keyCode });
    input().dispatchEvent(event);
    expect(fakeBridge.callsOf("send_message")).toHaveLength(0);
    expect(input().value).toBe(text);
    expect(event.defaultPrevented).toBe(prevented);
    expect((screen.getByTestId("send-button") as HTMLButtonElement).disabled).toBe(text.trim() === "");
  });

  it.each<[string, ChatEvent[], string, string]>([
    ["refused before the message was stored", [], "model_missing", "lost question"],
    ["refused as busy", [], "busy", "lost question"],
    ["failed after the message was stored", [{ type: "userMessage", message: question }], "engine_error", ""],
    // The engine found it too long: the native side took the message back.
    ["refused by the engine as too long", [{ type: "userMessage", message: question }], "message_too_long", "lost question"],
    // The engine's context filled while it answered: the message was sent.
    ["cut when the context filled", [{ type: "userMessage", message: question }], "context_full", ""],
    ["stopped by the user", [], "cancelled", ""],
  ])("a reply %s: the composer then holds the expected text", async (_case, events, code, after) => {
    fakeBridge
      .stream("send_message", [...events, { type: "error", code, message: `${code}: detail` }], {
        fail: { code, message: `${code}: detail` },
      })
      .answer("get_messages", []);
    setUp();
    type("lost question");
    enter();
    expect(input().value).toBe("");
    await waitFor(() => expect(fakeBridge.callsOf("get_messages")).toHaveLength(1));
    await flush();
    expect(input().value).toBe(after);
  });

  it("a refused reply leaves a text typed meanwhile alone", async () => {
    const reply = controlledStream<ChatEvent>("send_message");
    fakeBridge.answer("get_messages", []);
    setUp();
    type("first");
    enter();
    type("second");
    act(() => reply.emit({ type: "error", code: "no_model", message: "no_model: none" }));
    reply.settle.reject({ code: "no_model", message: "no_model: none" });
    await flush();
    await flush();
    expect(input().value).toBe("second");
  });

  it("each conversation keeps its own draft; a refused text goes back to the one it was sent in", async () => {
    const reply = controlledStream<ChatEvent>("send_message");
    fakeBridge.answer("get_messages", []).answer("create_conversation", conversation("N"));
    setUp();
    type("too long for the model");
    enter();
    await act(() => state().openConversation("B"));
    const refusal = { code: "message_too_long", message: "message_too_long: it has 9 characters, and about 4 fit" };
    act(() => reply.emit({ type: "error", ...refusal }));
    reply.settle.reject(refusal);
    await flush();
    await flush();
    expect(input().value).toBe("");
    type("a question for B");
    await act(() => state().openConversation("A"));
    expect(input().value).toBe("too long for the model");
    await act(() => state().newConversation());
    expect(input().value).toBe("");
    await act(() => state().openConversation("B"));
    expect(input().value).toBe("a question for B");
  });

  it("a text written with no conversation open goes to the conversation made for it; deleting drops a draft", async () => {
    fakeBridge.answer("create_conversation", conversation("N")).answer("delete_conversation", null);
    setUp({ activeId: null });
    type("about the attachment");
    await act(() => state().newConversation());
    expect(state().activeId).toBe("N");
    expect(input().value).toBe("about the attachment");
    expect(state().drafts).toEqual({ N: "about the attachment" });
    await act(() => state().deleteConversation("N"));
    expect(state().drafts).toEqual({});
    expect(input().value).toBe("");
  });

  it("the text box grows with its text up to 220px", () => {
    setUp();
    let height = 60;
    Object.defineProperty(input(), "scrollHeight", { get: () => height, configurable: true });
    type("a\nb");
    expect(input().style.height).toBe("60px");
    height = 500;
    type("a\nb\nc\nd\ne\nf\ng\nh\ni\nj\nk");
    expect(input().style.height).toBe("220px");
  });

  it("the web search of an open conversation is changed on the native side; a failure shows a toast", async () => {
    fakeBridge.answer("set_conversation_web_search", null);
    setUp();
    const toggle = screen.getByTestId("web-search-toggle");
    fireEvent.click(toggle);
    await waitFor(() => expect(toggle.getAttribute("aria-pressed")).toBe("true"));
    expect(fakeBridge.lastCall("set_conversation_web_search").args).toEqual({ id: "A", enabled: true });
    fakeBridge.fail("set_conversation_web_search", "db", "db: locked");
    fireEvent.click(toggle);
    await waitFor(() => expect(state().toast).toBe("db: locked"));
    expect(toggle.getAttribute("aria-pressed")).toBe("true");
  });

  it("the text box takes the focus when the open conversation changes", async () => {
    setUp();
    expect(document.activeElement).toBe(input());
    input().blur();
    act(() => useAppStore.setState({ activeId: "B" }));
    expect(document.activeElement).toBe(input());
  });
});

describe("attachments", () => {
  const chips = () =>
    screen.queryAllByTestId("attachment-chip").map((chip) => [chip.textContent, chip.getAttribute("title")]);

  it("follow the open conversation; a chip is removed without asking", async () => {
    fakeBridge.on("list_documents", (args) =>
      (args.scope as { id: string }).id === "A" ? [doc("a1"), doc("a2")] : [doc("b1")],
    );
    fakeBridge.answer("delete_document", null);
    setUp();
    await waitFor(() => expect(chips()).toHaveLength(2));
    expect(fakeBridge.lastCall("list_documents").args).toEqual({ scope: { kind: "conversation", id: "A" } });
    fireEvent.click(within(screen.getAllByTestId("attachment-chip")[0]).getByRole("button", { name: "Delete" }));
    await waitFor(() => expect(chips()).toEqual([["a2.pdf", null]]));
    expect(fakeBridge.lastCall("delete_document").args).toEqual({ id: "a1" });
    act(() => useAppStore.setState({ activeId: "B" }));
    await waitFor(() => expect(chips()).toEqual([["b1.pdf", null]]));
    act(() => useAppStore.setState({ activeId: null }));
    expect(chips()).toEqual([]);
  });

  it("attach: files go to the conversation, chips follow the events, a failed one raises a toast", async () => {
    const upload = controlledStream<KnowledgeEvent>("add_documents");
    fakeBridge
      .answer("supported_file_types", ["pdf", "txt"])
      .answer("plugin:dialog|open", ["/f/one.pdf", "/f/bad.txt"]);
    setUp();
    await flush();
    fireEvent.click(screen.getByTestId("attach-button"));
    await waitFor(() => expect(fakeBridge.callsOf("add_documents")).toHaveLength(1));
    expect(fakeBridge.lastCall("plugin:dialog|open").args).toEqual({
      multiple: true,
      filters: [{ name: "Documents", extensions: ["pdf", "txt"] }],
    });
    expect(fakeBridge.lastCall("add_documents").args).toMatchObject({
      paths: ["/f/one.pdf", "/f/bad.txt"],
      assistantId: null,
      conversationId: "A",
    });
    expect((screen.getByTestId("attach-button") as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByTestId("attachment-progress").textContent).toBe("Processing file…");
    act(() => upload.emit({ type: "document", document: doc("one", { status: "processing" }) }));
    act(() => upload.emit({ type: "document", document: doc("bad", { status: "error", error: "no_text: empty" }) }));
    act(() => upload.emit({ type: "document", document: doc("one") }));
    act(() => upload.emit({ type: "embeddingDone", count: 3 }));
    expect(chips()).toEqual([
      ["one.pdf", null],
      ["bad.pdf", "no_text: empty"],
    ]);
    expect(state().toast).toBe("Could not process bad.pdf");
    expect(screen.getAllByTestId("attachment-chip")[1].querySelector("svg")!.getAttribute("class")).toContain("text-danger");
    fakeBridge.answer("list_documents", [doc("stored")]);
    upload.settle.resolve(null);
    await waitFor(() => expect(chips()).toEqual([["stored.pdf", null]]));
    expect((screen.getByTestId("attach-button") as HTMLButtonElement).disabled).toBe(false);
  });

  it("attach without a conversation creates one first; a failed upload shows its message", async () => {
    fakeBridge
      .answer("supported_file_types", ["pdf"])
      .answer("plugin:dialog|open", "/f/one.pdf")
      .answer("create_conversation", conversation("N"))
      .fail("add_documents", "io", "io: cannot read");
    setUp({ activeId: null });
    fireEvent.click(screen.getByTestId("attach-button"));
    await waitFor(() => expect(state().toast).toBe("io: cannot read"));
    expect(fakeBridge.lastCall("add_documents").args).toMatchObject({ paths: ["/f/one.pdf"], conversationId: "N" });
    expect(state().activeId).toBe("N");
    expect(screen.queryByTestId("attachment-progress")).toBeNull();
  });

  it("a cancelled dialog does nothing", async () => {
    fakeBridge.answer("supported_file_types", ["pdf"]).answer("plugin:dialog|open", null);
    setUp({ activeId: null });
    fireEvent.click(screen.getByTestId("attach-button"));
    await waitFor(() => expect(fakeBridge.callsOf("plugin:dialog|open")).toHaveLength(1));
    await flush();
    expect(fakeBridge.callsOf("create_conversation")).toHaveLength(0);
    expect(fakeBridge.callsOf("add_documents")).toHaveLength(0);
    expect(state().toast).toBeNull();
  });

  it("a dialog that fails raises the toast of its code and uploads nothing", async () => {
    fakeBridge.answer("supported_file_types", ["pdf"]).fail("plugin:dialog|open", "io", "io: no portal");
    setUp({ activeId: null });
    fireEvent.click(screen.getByTestId("attach-button"));
    await waitFor(() => expect(state().toast).toBe("File read/write error."));
    expect(state().toastDetail).toBe("io: no portal");
    expect(fakeBridge.callsOf("create_conversation")).toHaveLength(0);
    expect(fakeBridge.callsOf("add_documents")).toHaveLength(0);
    expect((screen.getByTestId("attach-button") as HTMLButtonElement).disabled).toBe(false);
  });
});

describe("header and welcome", () => {
  const modelSelect = () => screen.getByRole("combobox", { name: "Model" }) as HTMLSelectElement;
  // The options' texts without the marks that isolate the model's name.
  const optionTexts = (select: HTMLSelectElement) =>
    [...select.options].map((o) => o.textContent!.replace(/[\u2068\u2069]/g, ""));

  it.each([
    ["an active model that was deleted", { activeModel: "gone@Q4" }, "Selected model is no longer installed"],
    ["the active model", { activeModel: "chat-4b@Q4_K_M" }, "Default (chat-4b (Q4_K_M))"],
    ["no active model, the selectable default", { activeModel: "", selectableDefaultModel: "chat-1b@Q8_0" }, "Default (chat-1b (Q8_0))"],
    ["nothing chosen", { activeModel: "" }, "Choose an installed model"],
  ])("model drop-down with %s", (_case, settings, first) => {
    setUp({
      settings,
      installed: [
        installedModel("chat-4b", "Q4_K_M", "chat"),
        installedModel("chat-1b", "Q8_0", "chat"),
        installedModel("embed", "Q8_0", "embedding"),
      ],
    });
    expect(optionTexts(modelSelect())).toEqual([
      first,
      "chat-4b (Q4_K_M)",
      "chat-1b (Q8_0)",
    ]);
  });

  it("a conversation pinned to a model that was removed says so, not the default", () => {
    setUp({
      settings: { activeModel: "chat-4b@Q4_K_M" },
      installed: [installedModel("chat-4b", "Q4_K_M", "chat")],
      conversations: [conversation("A", "Trip", { modelId: "gone@Q4" })],
    });
    expect(screen.getByTestId("model-picker-label").textContent).toBe("Selected model is no longer installed");
    expect(modelSelect().selectedOptions[0].textContent).toBe("Selected model is no longer installed");
  });

  it("the drop-downs change the conversation's assistant and model", async () => {
    fakeBridge
      .answer("set_conversation_assistant", null)
      .answer("set_conversation_model", null)
      .answer("list_conversations", [conversation("A", "Trip", { assistantId: "sorvi", modelId: "chat-4b@Q4_K_M" })]);
    setUp({ installed: [installedModel("chat-4b", "Q4_K_M", "chat")] });
    const assistantSelect = screen.getByRole("combobox", { name: "Assistant" }) as HTMLSelectElement;
    expect(assistantSelect.value).toBe("poet");
    expect([...assistantSelect.options].map((o) => o.textContent)).toEqual(["Sorvi", "📝 Poet"]);
    fireEvent.change(assistantSelect, { target: { value: "sorvi" } });
    fireEvent.change(modelSelect(), { target: { value: "chat-4b@Q4_K_M" } });
    await waitFor(() => expect(modelSelect().value).toBe("chat-4b@Q4_K_M"));
    expect(fakeBridge.lastCall("set_conversation_assistant").args).toEqual({ id: "A", assistantId: "sorvi" });
    expect(fakeBridge.lastCall("set_conversation_model").args).toEqual({ id: "A", modelId: "chat-4b@Q4_K_M" });
    fireEvent.change(modelSelect(), { target: { value: "" } });
    expect(fakeBridge.lastCall("set_conversation_model").args).toEqual({ id: "A", modelId: null });
  });

  it.each([
    ["no assistant", null, "Hi, I'm Sorvi", "sorvi"],
    ["an unknown assistant", "deleted", "Hi, I'm Poet", "poet"],
  ])("a conversation with %s shows the right assistant", (_case, assistantId, heading, selected) => {
    setUp({ assistants: [poet, general], conversations: [conversation("A", "", { assistantId })] });
    expect(screen.getByRole("heading", { level: 2 }).textContent).toBe(heading);
    expect((screen.getByRole("combobox", { name: "Assistant" }) as HTMLSelectElement).value).toBe(selected);
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("New chat");
  });

  it.each([
    ["en", {}, ["Default (", "chat-4b (Q4_K_M)", ")"]],
    ["ar", {}, ["الافتراضي (", "chat-4b (Q4_K_M)", ")"]],
    ["ar", { modelId: "chat-4b@Q4_K_M" }, ["chat-4b (Q4_K_M)"]],
  ])("in %s the closed model picker cuts only the model name, at its own end (%j)", (language, chosen, parts) => {
    setUp({
      settings: { activeModel: "chat-4b@Q4_K_M" },
      installed: [installedModel("chat-4b", "Q4_K_M", "chat")],
      conversations: [conversation("A", "Trip", { assistantId: "poet", ...chosen })],
    });
    act(() => setLanguage(language));
    const label = screen.getByTestId("model-picker-label");
    const pieces = [...label.firstElementChild!.children];
    expect(pieces.map((piece) => piece.textContent)).toEqual(parts);
    const name = pieces.find((piece) => piece.textContent === "chat-4b (Q4_K_M)")!;
    expect([name.getAttribute("dir"), name.classList.contains("truncate")]).toEqual(["auto", true]);
  });

  it.each([
    ["ar", "الافتراضي (محادثة ٤ب (Q4_K_M))", "محادثة ٤ب (Q4_K_M)"],
    ["en", "Default (Chat 4B (Q4_K_M))", "Chat 4B (Q4_K_M)"],
  ])("in %s the pickers name a catalog model as its card does", (language, first, name) => {
    setUp({
      catalog,
      settings: { activeModel: "chat-4b@Q4_K_M" },
      installed: [installedModel("chat-4b", "Q4_K_M", "chat"), installedModel("mine", "gguf", "chat")],
    });
    act(() => setLanguage(language));
    const picker = screen.getByRole("combobox", { name: language === "ar" ? "النموذج" : "Model" }) as HTMLSelectElement;
    expect(optionTexts(picker)).toEqual([first, name, "mine"]);
    expect(screen.getByTestId("model-picker-label").textContent).toBe(first);
  });

  it.each(["ar", "en"])("in %s the picker names an imported model by its file name, isolated, without a quant", (language) => {
    const imported = { ...installedModel("custom-1f2e", "gguf", "chat"), custom: true, name: "نموذج طويل.gguf" };
    setUp({ catalog, settings: { activeModel: imported.key }, installed: [imported] });
    act(() => setLanguage(language));
    const picker = screen.getByRole("combobox", { name: i18n.t("chat.model") }) as HTMLSelectElement;
    const isolated = "\u2068نموذج طويل\u2069";
    expect([...picker.options].map((o) => o.textContent)).toEqual([i18n.t("chat.defaultModel", { name: isolated }), isolated]);
    const label = screen.getByTestId("model-picker-label");
    expect(label.textContent).toBe(i18n.t("chat.defaultModel", { name: "نموذج طويل" }));
    const name = [...label.firstElementChild!.children].find((piece) => piece.textContent === "نموذج طويل")!;
    expect(name.getAttribute("dir")).toBe("auto");
  });

  it("Arabic names, descriptions and suggestions in the English interface take their own direction", () => {
    const arabicAssistant = assistant("user-1", {
      name: "مساعد الرحلات",
      description: "يخطط رحلاتك.",
      systemPrompt: "أنت مساعد رحلات. اقترح برنامجاً ليوم واحد في مدينة يختارها المستخدم.",
    });
    setUp({ assistants: [general, arabicAssistant], conversations: [conversation("A", "", { assistantId: "user-1" })] });
    const heading = screen.getByRole("heading", { level: 2 });
    expect(heading.querySelector("bdi")!.textContent).toBe("مساعد الرحلات");
    expect(screen.getByText("يخطط رحلاتك.").getAttribute("dir")).toBe("auto");
    const suggestions = screen.getAllByTestId("suggestion");
    expect(suggestions.length).toBeGreaterThan(0);
    for (const suggestion of suggestions) expect(suggestion.getAttribute("dir")).toBe("auto");
  });

  it("the welcome offers the assistant's suggestions; a click sends one", async () => {
    const reply = controlledStream<ChatEvent>("send_message");
    setUp({ activeId: null });
    expect(screen.getByText("The general assistant")).toBeTruthy();
    const suggestions = screen.getAllByTestId("suggestion");
    expect(suggestions).toHaveLength(4);
    const text = suggestions[1].textContent!;
    fakeBridge.answer("create_conversation", conversation("N"));
    fireEvent.click(suggestions[1]);
    await waitFor(() => expect(fakeBridge.callsOf("send_message")).toHaveLength(1));
    expect(fakeBridge.lastCall("send_message").args.content).toBe(text);
    reply.settle.resolve(null);
  });
});

describe("scrolling", () => {
  function scrollRegion() {
    const region = screen.getByTestId("message-list");
    const box = { height: 1000, top: 0 };
    Object.defineProperty(region, "scrollHeight", { get: () => box.height, configurable: true });
    Object.defineProperty(region, "clientHeight", { get: () => 400, configurable: true });
    Object.defineProperty(region, "scrollTop", {
      get: () => box.top,
      set: (value: number) => {
        box.top = Math.min(value, box.height - 400);
      },
      configurable: true,
    });
    return box;
  }

  it("follows the reply near the bottom, keeps the place 300px up, and jumps down when the reply ends", async () => {
    const reply = controlledStream<ChatEvent>("send_message");
    const messages: ChatMessage[] = [question, answer];
    setUp({ messages });
    const box = scrollRegion();
    box.top = 600; // at the bottom
    type("more");
    enter();
    expect(box.top).toBe(600);
    box.height = 1100;
    act(() => reply.emit({ type: "content", delta: "one" }));
    act(nextFrame);
    expect(box.top).toBe(700);
    box.top = 400; // the user scrolled 300px up
    box.height = 1150;
    act(() => reply.emit({ type: "content", delta: " two" }));
    act(nextFrame);
    expect(box.top).toBe(400);
    act(() => reply.emit({ type: "done", message: message("r2", "A", "assistant", "one two") }));
    expect(box.top).toBe(750);
    reply.settle.resolve(null);
    await flush();
  });
});

it("the frame shows the chat view in its content area; wide code scrolls in its own block, never the column", () => {
  setLanguage("en");
  useAppStore.setState({ activeId: "A", messages: [message("r1", "A", "assistant", "```\n" + "x".repeat(400) + "\n```")] });
  render(<AppShell />);
  expect(within(screen.getByRole("main")).getByTestId("chat-page")).toBeTruthy();
  const block = screen.getByTestId("code-block");
  expect(block.className).toMatch(/\bmax-w-full\b.*\bmin-w-0\b.*\boverflow-hidden\b/);
  for (const column of [screen.getByTestId("message-list"), screen.getByTestId("chat-page").parentElement!]) {
    expect(column.className).toContain("overflow-x-hidden");
  }
  expect(screen.getByTestId("composer-input")).toBeTruthy();
});
