import { beforeEach, describe, expect, it, vi } from "vitest";
import type { ChatEvent, ChatMessage } from "../api/types";
import { setLanguage } from "../i18n";
import { controlledStream, deferred, fakeBridge } from "../test/fake-bridge";
import { conversation, message } from "../test/fixtures";
import { nextFrame } from "../test/frames";
import { useAppStore } from "./app-store";

const state = useAppStore.getState;
const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

const question = message("q1", "A", "user", "hello");
const answer = message("r1", "A", "assistant", "Hi there");

/** Scripts a reply command whose events and settling the test controls. */
function controlledSend(cmd = "send_message") {
  return controlledStream<ChatEvent>(cmd);
}

beforeEach(() => {
  fakeBridge.answer("list_conversations", [conversation("A"), conversation("B")]);
  useAppStore.setState({ activeId: "A", conversations: [conversation("A"), conversation("B")] });
});

describe("a streamed reply", () => {
  it("hands its first delta over at once, the rest once per frame; any other event hands over those before it", async () => {
    const { settle, emit } = controlledSend();
    const sending = state().send("hello");
    let updates = 0;
    const unsubscribe = useAppStore.subscribe((s, before) => {
      if (s.streaming !== before.streaming) updates += 1;
    });
    for (const delta of ["a", "b", "c"]) emit({ type: "content", delta });
    emit({ type: "reasoning", delta: "r" });
    expect(state().streaming).toMatchObject({ content: "a", reasoning: "" });
    expect(updates).toBe(1);
    nextFrame();
    expect(state().streaming).toMatchObject({ content: "abc", reasoning: "r" });
    expect(updates).toBe(2);
    emit({ type: "content", delta: "d" });
    emit({ type: "citations", citations: [] });
    expect(state().streaming).toMatchObject({ content: "abcd" });
    emit({ type: "content", delta: "e" });
    emit({ type: "done", message: answer });
    expect(state().messages.at(-1)).toEqual(answer);
    nextFrame();
    expect(state().streaming).toBeNull();
    unsubscribe();
    fakeBridge.answer("get_messages", [question, answer]);
    settle.resolve(null);
    await sending;
  });

  it("done before the call settles: the stored list replaces the appended reply", async () => {
    fakeBridge.stream("send_message", [
      { type: "userMessage", message: question },
      { type: "status", stage: "generating" },
      { type: "content", delta: "Hi " },
      { type: "content", delta: "there" },
      { type: "done", message: answer },
    ]);
    fakeBridge.answer("get_messages", [question, answer]);
    await state().send("hello");
    expect(fakeBridge.lastCall("send_message").args).toMatchObject({ conversationId: "A", content: "hello" });
    expect(state().messages).toEqual([question, answer]);
    expect(state().streaming).toBeNull();
    expect(fakeBridge.callsOf("get_messages")).toHaveLength(1);
  });

  // A reply stopped during its web search ends with no final event: the
  // call's settling ends it, wherever it stood.
  it.each<[string, ChatEvent[]]>([
    ["before any event", []],
    ["while searching the web", [{ type: "userMessage", message: question }, { type: "status", stage: "searching_web" }]],
    ["after text", [{ type: "userMessage", message: question }, { type: "reasoning", delta: "hmm" }, { type: "content", delta: "Hi" }]],
  ])("a call that settles with no final event (%s) ends the reply and shows the stored list", async (_case, events) => {
    const { settle, emit } = controlledSend();
    fakeBridge.answer("stop_generation", true);
    const sending = state().send("hello");
    for (const event of events) emit(event);
    await state().stop();
    expect(state().streaming).toMatchObject({ conversationId: "A", stop: "told" });
    fakeBridge.answer("get_messages", [question]);
    settle.resolve(null);
    await sending;
    expect(state().streaming).toBeNull();
    expect(state().chatError).toBeNull();
    expect(state().messages).toEqual([question]);
    await flush();
    expect(fakeBridge.callsOf("list_conversations").length).toBeGreaterThan(0);
    // Nothing comes after the answer; were it to, it would change nothing.
    emit({ type: "done", message: answer });
    expect(state().messages).toEqual([question]);
  });

  it("an earlier call of the conversation that settles quietly leaves a later reply's stream alone", async () => {
    const first = controlledSend();
    const sendingFirst = state().send("first");
    const second = controlledSend();
    const sendingSecond = state().send("second");
    first.settle.resolve(null);
    await sendingFirst;
    second.emit({ type: "content", delta: "still here" });
    expect(state().streaming).toMatchObject({ conversationId: "A", content: "still here" });
    fakeBridge.answer("get_messages", [question, answer]);
    second.emit({ type: "done", message: answer });
    second.settle.resolve(null);
    await sendingSecond;
    expect(state().streaming).toBeNull();
  });

  it("keeps streaming for A while B is open, and leaves B's messages alone", async () => {
    const { settle, emit } = controlledSend();
    const sending = state().send("hello");
    emit({ type: "userMessage", message: question });
    fakeBridge.answer("get_messages", [message("b1", "B", "user")]);
    await state().openConversation("B");
    emit({ type: "content", delta: "still going" });
    nextFrame();
    expect(state().streaming?.content).toBe("still going");
    emit({ type: "done", message: answer });
    expect(state().streaming).toBeNull();
    expect(state().messages.map((m) => m.id)).toEqual(["b1"]);
    settle.resolve(null);
    await sending;
    expect(fakeBridge.callsOf("get_messages")).toHaveLength(1); // only B's open
  });

  it("a reply started in B takes the stream over; A's end leaves it alone", async () => {
    const a = controlledSend();
    const sendingA = state().send("first");
    useAppStore.setState({ activeId: "B" });
    const b = controlledSend();
    const sendingB = state().send("second");
    a.emit({ type: "content", delta: "A text" });
    a.emit({ type: "done", message: answer });
    expect(state().streaming).toMatchObject({ conversationId: "B", content: "" });
    a.settle.resolve(null);
    b.emit({ type: "error", code: "engine_error", message: "engine_error: boom" });
    b.settle.reject({ code: "engine_error", message: "engine_error: boom" });
    fakeBridge.answer("get_messages", []);
    await Promise.all([sendingA, sendingB]);
    expect(state().streaming).toBeNull();
  });

  it("a stopped reply shows no error and reloads the stored messages", async () => {
    const { settle, emit } = controlledSend();
    fakeBridge.answer("stop_generation", true);
    fakeBridge.answer("get_messages", [question]);
    const sending = state().send("hello");
    emit({ type: "userMessage", message: question });
    await state().stop();
    expect(fakeBridge.lastCall("stop_generation").args).toEqual({ conversationId: "A" });
    const cancelled = { code: "cancelled", message: "cancelled: stopped" };
    emit({ type: "error", ...cancelled });
    settle.reject(cancelled);
    await sending;
    expect(state().chatError).toBeNull();
    expect(state().streaming).toBeNull();
    expect(state().messages).toEqual([question]);
  });

  it("a stop that finds no reply yet is asked again at the reply's first event, once told stays told", async () => {
    const { settle, emit } = controlledSend();
    const answers = [false, true];
    fakeBridge.on("stop_generation", () => answers.shift() ?? true);
    fakeBridge.answer("get_messages", [question]);
    const sending = state().send("hello");
    await state().stop();
    expect(state().streaming?.stop).toBe("held");
    emit({ type: "userMessage", message: question });
    await vi.waitFor(() => expect(state().streaming?.stop).toBe("told"));
    expect(fakeBridge.callsOf("stop_generation")).toHaveLength(2);
    emit({ type: "status", stage: "generating" });
    await state().stop();
    expect(fakeBridge.callsOf("stop_generation")).toHaveLength(2);
    const cancelled = { code: "cancelled", message: "cancelled: generation cancelled" };
    emit({ type: "error", ...cancelled });
    settle.reject(cancelled);
    await sending;
    expect(state().streaming).toBeNull();
    expect(state().chatError).toBeNull();
  });

  it("a failed reply keeps one error record, from the event or from the rejection", async () => {
    const failure = { code: "no_model", message: "no_model: install one" };
    fakeBridge.stream("send_message", [{ type: "error", ...failure }], { fail: failure });
    fakeBridge.answer("get_messages", []);
    await state().send("hello");
    expect(state().chatError).toEqual(failure);

    // A message too long keeps the sizes its event carried.
    const tooLong = { code: "message_too_long", message: "message_too_long: the message is too long" };
    const sizes = { length: 9120, room: 4400 };
    fakeBridge.stream("send_message", [{ type: "error", ...tooLong, ...sizes }], { fail: tooLong });
    await state().send("a long one");
    expect(state().chatError).toEqual({ ...tooLong, ...sizes });

    fakeBridge.on("regenerate_message", () => {
      throw "bridge refused";
    });
    await state().regenerate();
    expect(state().chatError).toEqual({ code: "error", message: "bridge refused" });
  });

  it.each([
    ["fails", { code: "engine_error", message: "engine_error: boom" }, true],
    ["is stopped", { code: "cancelled", message: "cancelled: generation cancelled" }, false],
    // Stopped during its web search: the call settles with no event at all.
    ["is stopped during its web search", null, false],
  ])("a regeneration that %s shows the earlier reply again, as stored", async (_case, failure, banner) => {
    useAppStore.setState({ messages: [question, answer] });
    const { settle, emit } = controlledSend("regenerate_message");
    fakeBridge.answer("get_messages", [question, answer]);
    const regenerating = state().regenerate();
    expect(state().messages).toEqual([question]);
    if (failure) {
      emit({ type: "content", delta: "Half" });
      emit({ type: "error", ...failure });
      settle.reject(failure);
    } else {
      emit({ type: "status", stage: "searching_web" });
      settle.resolve(null);
    }
    await regenerating;
    expect(state().streaming).toBeNull();
    expect(state().messages).toEqual([question, answer]);
    expect(state().chatError).toEqual(banner ? failure : null);
  });

  // The model's context filled while it answered: the banner is to tell what
  // the window keeps. A sent reply keeps the text it wrote; one that wrote
  // only reasoning keeps none; a regeneration keeps the earlier reply.
  it.each<[string, "send" | "regenerate", ChatMessage[], ChatEvent[], string | undefined]>([
    ["a sent reply with text", "send", [], [{ type: "content", delta: "Part" }], undefined],
    ["a sent reply with reasoning only", "send", [], [{ type: "reasoning", delta: "Let me think" }], "noReply"],
    ["a regeneration with text", "regenerate", [question, answer], [{ type: "content", delta: "Part" }], "regeneration"],
    ["a regeneration with reasoning only", "regenerate", [question, answer], [{ type: "reasoning", delta: "Hmm" }], "regeneration"],
    // After a failed reply there is no earlier reply to keep: the cut one is stored.
    ["an answer to a question left unanswered", "regenerate", [question], [{ type: "content", delta: "Part" }], undefined],
  ])("context filled: %s", async (_case, action, shown, events, cut) => {
    useAppStore.setState({ messages: shown });
    const failure = { code: "context_full", message: "context_full: the model's context filled while it answered" };
    fakeBridge
      .stream(action === "send" ? "send_message" : "regenerate_message", [...events, { type: "error", ...failure }], {
        fail: failure,
      })
      .answer("get_messages", []);
    await (action === "send" ? state().send("hello") : state().regenerate());
    expect(state().chatError).toEqual(cut ? { ...failure, contextCut: cut } : failure);
  });

  it("web_unavailable sets the stage and shows the toast in the current language", async () => {
    setLanguage("en");
    const { settle, emit } = controlledSend();
    const sending = state().send("hello");
    emit({ type: "status", stage: "web_unavailable" });
    emit({ type: "webQuery", query: "weather" });
    emit({ type: "citations", citations: [] });
    expect(state().streaming).toMatchObject({ stage: "web_unavailable", webQuery: "weather" });
    expect(state().toast).toBe("Web search did not complete. The reply uses what the model already knows.");
    settle.reject({ code: "cancelled", message: "" });
    fakeBridge.answer("get_messages", []);
    await sending;
  });
});

describe("conversation actions", () => {
  it("send without an open conversation makes one, with the draft web search", async () => {
    useAppStore.setState({ activeId: null, draftWebSearch: true });
    // The list as the native side then has it (the ended reply reloads it).
    fakeBridge.answer("list_conversations", [{ ...conversation("N"), webSearch: true }, conversation("A")]);
    fakeBridge
      .answer("create_conversation", conversation("N"))
      .answer("set_conversation_web_search", null)
      .stream("send_message", [])
      .answer("get_messages", []);
    await state().send("hi");
    expect(fakeBridge.lastCall("create_conversation").args).toEqual({ assistantId: null });
    expect(fakeBridge.lastCall("set_conversation_web_search").args).toEqual({ id: "N", enabled: true });
    expect(fakeBridge.lastCall("send_message").args.conversationId).toBe("N");
    expect(state().draftWebSearch).toBe(false);
    expect(state().conversations[0]).toMatchObject({ id: "N", webSearch: true });
  });

  it("regenerate drops a trailing assistant message, not a trailing question", async () => {
    fakeBridge.answer("get_messages", []);
    let seen: string[] = [];
    fakeBridge.on("regenerate_message", () => {
      seen = state().messages.map((m) => m.id);
      return null;
    });
    useAppStore.setState({ messages: [question, answer] });
    await state().regenerate();
    expect(seen).toEqual(["q1"]);
    useAppStore.setState({ messages: [question] });
    await state().regenerate();
    expect(seen).toEqual(["q1"]);
  });

  it("with no open conversation, web search changes only the draft and the others do nothing", async () => {
    useAppStore.setState({ activeId: null });
    await state().setConversationWebSearch(true);
    await state().setConversationAssistant("x");
    await state().setConversationModel(null);
    expect(state().draftWebSearch).toBe(true);
    expect(fakeBridge.calls).toEqual([]);
  });

  it("deleting the open conversation closes it; deleting another does not", async () => {
    fakeBridge.answer("delete_conversation", null);
    useAppStore.setState({ messages: [question] });
    await state().deleteConversation("B");
    expect(state()).toMatchObject({ activeId: "A", messages: [question] });
    await state().deleteConversation("A");
    expect(state()).toMatchObject({ activeId: null, messages: [], conversations: [] });
  });

  it("opening a conversation changes nothing until its messages arrive", async () => {
    const messages = deferred<unknown>();
    fakeBridge.on("get_messages", () => messages.promise);
    useAppStore.setState({ chatError: { code: "x", message: "y" }, view: "models" });
    const opening = state().openConversation("B");
    expect(state().activeId).toBe("A");
    messages.resolve([message("b1", "B", "user")]);
    await opening;
    expect(state()).toMatchObject({ activeId: "B", view: "chat", chatError: null });
  });
});
