import { api } from "../api/commands";
import { normalizeError, reportFailure } from "../api/errors";
import type { ChatEvent } from "../api/types";
import i18n from "../i18n";
import type { AppState, ChatError, ChatSlice, SliceCreator, StreamState } from "./types";

type Set = Parameters<SliceCreator<ChatSlice>>[0];
type Get = () => AppState;

/** The replies the page has started. */
let runs = 0;

function newStream(conversationId: string): StreamState {
  runs += 1;
  return { conversationId, content: "", reasoning: "", stage: null, citations: [], webQuery: null, run: runs };
}

/** The longest a delta waits for its frame, for a page whose frames are held
 * back (a hidden window draws none). */
const FRAME_FALLBACK_MS = 100;

/** The key of the draft written while no conversation is open; the
 * conversation created next takes it over. */
export const NEW_DRAFT = "";

/** The drafts with the one of `id` set; an empty draft is dropped. */
function withDraft(drafts: Record<string, string>, id: string, text: string): Record<string, string> {
  const next = { ...drafts };
  if (text === "") delete next[id];
  else next[id] = text;
  return next;
}

/** A message refused as too long for the model: it is not kept, even when
 * it was stored first (the engine's own count refused it). */
const TOO_LONG = "message_too_long";

/** The model's context filled while it answered: what was written of the
 * reply is kept, unless it was a regeneration (the earlier reply stays). */
const CONTEXT_FULL = "context_full";

/** Gathers the text deltas of a reply and hands them over at most once per
 * animation frame: a fast model sends deltas more often than the page can
 * draw them, and a render per delta would let the page fall behind. */
function deltaBuffer(apply: (content: string, reasoning: string) => void) {
  let content = "";
  let reasoning = "";
  let frame: number | null = null;
  let fallback: ReturnType<typeof setTimeout> | null = null;
  const flush = () => {
    if (frame !== null) cancelAnimationFrame(frame);
    if (fallback !== null) clearTimeout(fallback);
    frame = fallback = null;
    if (content === "" && reasoning === "") return;
    const delta = { content, reasoning };
    content = reasoning = "";
    apply(delta.content, delta.reasoning);
  };
  // The reply's first text is handed over at once (it is on screen as soon as
  // the model writes), the rest at most once per frame.
  let started = false;
  const add = (field: "content" | "reasoning", delta: string) => {
    if (field === "content") content += delta;
    else reasoning += delta;
    if (!started) {
      started = true;
      flush();
      return;
    }
    if (frame === null) frame = requestAnimationFrame(flush);
    if (fallback === null) fallback = setTimeout(flush, FRAME_FALLBACK_MS);
  };
  return { add, flush };
}

/** Tells the native side to stop the reply of conversation `id`, and notes
 * in the stream whether a running reply was told. */
async function askToStop(id: string, set: Set, get: Get) {
  const noted = (stop: StreamState["stop"]) =>
    set((s) => (s.streaming?.conversationId === id ? { streaming: { ...s.streaming, stop } } : {}));
  noted("asked");
  let told = false;
  try {
    told = await api.stopGeneration(id);
  } finally {
    // A stop that failed to go out can be pressed again.
    if (get().streaming?.stop === "asked") noted(told ? "told" : "held");
  }
}

/** Folds the events of one reply (for conversation `id`; `replaces`: a
 * regeneration of a stored reply) into the store. Whether the conversation is
 * open is asked anew for every event, so the user may switch conversations
 * while the reply streams. Text deltas reach the store once per animation
 * frame; any other event first hands over the deltas before it, so the order
 * of events holds. `settle` ends the reply when its call has settled: a reply
 * stopped during its web search ends with no final event, and every event of
 * a call reaches the page before its answer, so nothing is left to wait for;
 * nothing that comes after it is applied. */
export function chatEventHandler(id: string, set: Set, get: Get, replaces = false) {
  const isOpen = () => get().activeId === id;
  // The reply this handler was made for: its call may settle after a later
  // reply of the same conversation has begun.
  const run = get().streaming?.conversationId === id ? get().streaming?.run : undefined;
  const updateStream = (change: Partial<StreamState>) =>
    set((s) =>
      s.streaming?.conversationId === id ? { streaming: { ...s.streaming, ...change } } : {},
    );
  const endStream = () =>
    set((s) => (s.streaming?.conversationId === id && s.streaming.run === run ? { streaming: null } : {}));
  const refreshList = () => {
    get().refreshConversations().catch((failure: unknown) => reportFailure(failure, get().showToast));
  };

  const deltas = deltaBuffer((content, reasoning) =>
    set((s) =>
      s.streaming?.conversationId === id
        ? {
            streaming: {
              ...s.streaming,
              content: s.streaming.content + content,
              reasoning: s.streaming.reasoning + reasoning,
            },
          }
        : {},
    ),
  );

  // The stored reply carries its own marks (cut short, web search failed);
  // the live one shows the failed search from its status.
  let webFailed = false;
  // Whether the reply wrote any of its text (reasoning is not the reply).
  let wroteText = false;
  // A final event came, or the call settled: the reply is over.
  let ended = false;

  const contextCut = (code: string): ChatError["contextCut"] => {
    if (code !== CONTEXT_FULL) return undefined;
    if (replaces) return "regeneration";
    return wroteText ? undefined : "noReply";
  };

  const handle = (event: ChatEvent) => {
    if (ended) return;
    // A stop that came before the reply had begun is asked again now that
    // it has; the reply is not shown as stopped until it ends.
    if (get().streaming?.conversationId === id && get().streaming?.stop === "held" && event.type !== "error") {
      askToStop(id, set, get).catch((failure: unknown) => reportFailure(failure, get().showToast));
    }
    if (event.type === "content" || event.type === "reasoning") {
      if (event.type === "content" && event.delta !== "") wroteText = true;
      deltas.add(event.type, event.delta);
      return;
    }
    deltas.flush();
    switch (event.type) {
      case "userMessage":
        if (isOpen()) set((s) => ({ messages: [...s.messages, event.message] }));
        return;
      case "status":
        if (event.stage === "context_limited" && event.limit && event.tokens !== undefined) {
          updateStream({ stage: event.stage, contextLimit: { limit: event.limit, tokens: event.tokens } });
        } else if (event.stage === "web_unavailable") {
          webFailed = true;
          updateStream({ stage: event.stage, webFailed });
          get().showToast(i18n.t("chat.webUnavailable"));
        } else {
          updateStream({ stage: event.stage });
        }
        return;
      case "citations":
        updateStream({ citations: event.citations });
        return;
      case "webQuery":
        updateStream({ webQuery: event.query });
        return;
      case "done":
        ended = true;
        endStream();
        if (isOpen()) set((s) => ({ messages: [...s.messages, event.message] }));
        refreshList();
        return;
      case "error": {
        ended = true;
        endStream();
        const cut = contextCut(event.code);
        const { code, message, length, tokens, room } = event;
        const record: ChatError = { code, message, length, tokens, room };
        set({ chatError: event.code === "cancelled" ? null : cut ? { ...record, contextCut: cut } : record });
        refreshList();
        return;
      }
      default: {
        // Events of any other type are ignored.
        const unknown: never = event;
        void unknown;
      }
    }
  };
  /** Hands over the deltas still waiting for their frame. */
  handle.flush = deltas.flush;
  handle.settle = () => {
    deltas.flush();
    if (ended) return;
    ended = true;
    set((s) => (s.streaming?.conversationId === id && s.streaming.run === run ? { streaming: null } : {}));
    refreshList();
  };
  return handle;
}

/** Runs one reply for conversation `id` (`replaces`: a regeneration of a
 * stored reply): the events go to the handler, and when the call has settled
 * the reply is over, with or without its final event, and the stored
 * messages replace the list. A reply that failed after writing text was
 * stored as far as it went, marked as cut. Answers false when the reply
 * failed (not by the user's stop) before the user's message was stored, or
 * when the message was refused as too long (the native side then takes it
 * back). */
async function runChatStream(
  id: string,
  set: Set,
  get: Get,
  call: (handler: (event: ChatEvent) => void) => Promise<unknown>,
  replaces = false,
): Promise<boolean> {
  set({ chatError: null, streaming: newStream(id) });
  const handler = chatEventHandler(id, set, get, replaces);
  let stored = false;
  let refused = false;
  const notKept = (code: string) => code === TOO_LONG || (code !== "cancelled" && !stored);
  try {
    await call((event) => {
      if (event.type === "userMessage") stored = true;
      if (event.type === "error" && notKept(event.code)) refused = true;
      handler(event);
    });
  } catch (failure) {
    handler.flush();
    const error = normalizeError(failure);
    if (notKept(error.code)) refused = true;
    set((s) => ({
      streaming: s.streaming?.conversationId === id ? null : s.streaming,
      chatError: s.chatError ?? (error.code === "cancelled" ? null : error),
    }));
  }
  handler.settle();
  if (get().activeId === id && get().streaming === null) {
    const messages = await api.getMessages(id);
    // The user may have opened another conversation while the list loaded.
    if (get().activeId === id) set({ messages });
  }
  return !refused;
}

export const createChatSlice: SliceCreator<ChatSlice> = (set, get) => ({
  conversations: [],
  conversationsPartial: false,
  draftWebSearch: false,
  drafts: {},
  activeId: null,
  messages: [],
  assistants: [],
  streaming: null,
  chatError: null,

  refreshConversations: async () => {
    set({ conversations: await api.listConversations(), conversationsPartial: false });
  },

  openConversation: async (id) => {
    const messages = id ? await api.getMessages(id) : [];
    set({ activeId: id, view: "chat", chatError: null, draftWebSearch: false, messages });
  },

  newConversation: async (assistantId) => {
    let conversation = await api.createConversation(assistantId ?? null);
    if (get().draftWebSearch) {
      await api.setConversationWebSearch(conversation.id, true);
      conversation = { ...conversation, webSearch: true };
    }
    set((s) => ({
      conversations: [conversation, ...s.conversations],
      activeId: conversation.id,
      messages: [],
      view: "chat",
      draftWebSearch: false,
      drafts: withDraft(withDraft(s.drafts, NEW_DRAFT, ""), conversation.id, s.drafts[NEW_DRAFT] ?? ""),
    }));
    return conversation;
  },

  deleteConversation: async (id) => {
    await api.deleteConversation(id);
    set((s) => ({
      conversations: s.conversations.filter((c) => c.id !== id),
      drafts: withDraft(s.drafts, id, ""),
      ...(s.activeId === id ? { activeId: null, messages: [] } : {}),
    }));
  },

  renameConversation: async (id, title) => {
    await api.renameConversation(id, title);
    await get().refreshConversations();
  },

  setConversationAssistant: async (assistantId) => {
    const id = get().activeId;
    if (!id) return;
    await api.setConversationAssistant(id, assistantId);
    await get().refreshConversations();
  },

  setConversationModel: async (modelId) => {
    const id = get().activeId;
    if (!id) return;
    await api.setConversationModel(id, modelId);
    await get().refreshConversations();
  },

  setConversationWebSearch: async (enabled) => {
    const id = get().activeId;
    if (!id) {
      set({ draftWebSearch: enabled });
      return;
    }
    await api.setConversationWebSearch(id, enabled);
    set((s) => ({
      conversations: s.conversations.map((c) => (c.id === id ? { ...c, webSearch: enabled } : c)),
    }));
  },

  setDraft: (text) => set((s) => ({ drafts: withDraft(s.drafts, s.activeId ?? NEW_DRAFT, text) })),

  send: async (text, options) => {
    const id = get().activeId ?? (await get().newConversation()).id;
    const kept = await runChatStream(id, set, get, (handler) => api.sendMessage(id, text, handler));
    if (!kept && options?.fromDraft) set((s) => (s.drafts[id] ? {} : { drafts: withDraft(s.drafts, id, text) }));
    return kept;
  },

  regenerate: async () => {
    const id = get().activeId;
    if (!id) return;
    const replaces = get().messages.at(-1)?.role === "assistant";
    if (replaces) set((s) => ({ messages: s.messages.slice(0, -1) }));
    await runChatStream(id, set, get, (handler) => api.regenerateMessage(id, handler), replaces);
  },

  stop: async () => {
    const streaming = get().streaming;
    // Once per reply, unless the stop found no reply yet.
    if (streaming && (streaming.stop === undefined || streaming.stop === "held")) {
      await askToStop(streaming.conversationId, set, get);
    }
  },

  clearChatError: () => set({ chatError: null }),

  refreshAssistants: async () => {
    set({ assistants: await api.listAssistants() });
  },
});
