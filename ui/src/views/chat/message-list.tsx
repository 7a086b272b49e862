import { memo, useLayoutEffect, useRef, type KeyboardEvent } from "react";
import { useTranslation } from "react-i18next";
import type { TFunction } from "i18next";
import { TriangleAlert, X } from "lucide-react";
import { useShallow } from "zustand/react/shallow";
import type { ChatMessage } from "../../api/types";
import { MessageBubble, WebSearchLine } from "../../components/chat/message-bubble";
import { AssistantAvatar } from "../../components/ui/assistant";
import { Button } from "../../components/ui/button";
import { Spinner } from "../../components/ui/display";
import { TooltipButton } from "../../components/ui/tooltip-button";
import { errorText, lookup } from "../../i18n";
import { runAction } from "../../lib/run-action";
import { splitAround } from "../../lib/split-around";
import { suggestionsForAssistant } from "../../lib/starter-suggestions";
import { useListWindow } from "../../lib/use-list-window";
import { useAppStore } from "../../store/app-store";
import type { ChatError } from "../../store/types";
import { liveReply, useShownAssistant } from "./chat-state";

/** Closer to the bottom than this, the list follows a growing reply. */
const FOLLOW_PX = 200;
/** A message's height before it is drawn and measured. */
const MESSAGE_HEIGHT = 120;
/** The space between messages (the column's gap). */
const MESSAGE_GAP = 24;
const MODELS_CODES = new Set(["no_model", "engine_missing"]);

const regenerateReply = () => void runAction(useAppStore.getState().regenerate());

function Welcome() {
  const { t } = useTranslation();
  const shown = useShownAssistant();
  const suggestions = suggestionsForAssistant(shown, (key, options) => lookup(key, options));
  const [before, after] = splitAround((name) => t("chat.welcome", { name }));
  return (
    <div data-testid="welcome" className="flex flex-col items-center pt-[12vh] text-center">
      <AssistantAvatar assistantId={shown?.id} avatar={shown?.avatar} className="size-16 text-[1.875rem]" />
      <h2 className="mt-3 text-xl font-bold">
        {before}
        <bdi>{shown?.name ?? t("app.name")}</bdi>
        {after}
      </h2>
      {shown?.description ? (
        <p dir="auto" className="mt-1 max-w-md text-sm text-muted-foreground">
          {shown.description}
        </p>
      ) : null}
      <div className="mt-8 grid w-full max-w-3xl grid-cols-2 gap-2">
        {suggestions.map((suggestion) => (
          <button
            key={suggestion}
            type="button"
            data-testid="suggestion"
            dir="auto"
            className="cursor-pointer rounded-xl border border-border bg-card p-3 text-start text-sm hover:bg-muted"
            onClick={() => void runAction(useAppStore.getState().send(suggestion))}
          >
            {suggestion}
          </button>
        ))}
      </div>
    </div>
  );
}

/** A stored message; it renders again only when its own props change. */
const StoredMessage = memo(function StoredMessage({
  message,
  avatar,
  assistantId,
  onRegenerate,
}: {
  message: ChatMessage;
  avatar?: string;
  assistantId?: string;
  onRegenerate?: () => void;
}) {
  return (
    <MessageBubble
      role={message.role}
      content={message.content}
      reasoning={message.reasoning}
      citations={message.citations}
      webQuery={message.webQuery}
      tokensPerSec={message.tokensPerSec}
      avatar={avatar}
      assistantId={assistantId}
      cut={message.cut}
      webFailed={message.webFailed}
      onRegenerate={onRegenerate}
    />
  );
});

function LiveReply() {
  const { t } = useTranslation();
  const live = useAppStore(liveReply);
  const shown = useShownAssistant();
  if (!live) return null;
  if (live.content || live.reasoning) {
    return (
      <MessageBubble
        role="assistant"
        content={live.content}
        reasoning={live.reasoning}
        citations={live.citations}
        webQuery={live.webQuery}
        webFailed={live.webFailed}
        avatar={shown?.avatar}
        assistantId={shown?.id}
        streaming
      />
    );
  }
  const preparing = t("chat.stage.preparing");
  let stage = live.stage ? String(lookup(`chat.stage.${live.stage}`, { defaultValue: preparing })) : preparing;
  if (live.stage === "context_limited" && live.contextLimit) {
    // Which limit it is, in the model card's words.
    const { limit, tokens } = live.contextLimit;
    stage = t(limit === "model" ? "models.contextNoteModel" : "models.contextNote", { count: tokens });
  }
  return (
    <div data-testid="reply-progress" className="text-sm text-muted-foreground">
      <div className="flex items-center gap-3">
        <span className="flex size-8 items-center justify-center rounded-full bg-accent">
          <Spinner className="size-3.5 text-primary" />
        </span>
        <span data-testid="reply-stage">{stage}</span>
      </div>
      {live.webQuery ? <WebSearchLine query={live.webQuery} failed={live.webFailed ?? false} className="ms-11 mt-0" /> : null}
    </div>
  );
}

/** The banner's sentence: the text for the error's code; for a message
 * too long, with its size and the room (as the native side counted them) in
 * the sentence itself; for a reply cut when the context filled, what the
 * window keeps of it. */
function bannerText(error: ChatError, t: TFunction): string {
  if (error.contextCut === "regeneration") return t("chat.regenerationCut");
  if (error.contextCut === "noReply") return t("chat.contextFullNoReply");
  if (error.code === "message_too_long" && error.room !== undefined) {
    if (error.length !== undefined) return t("chat.tooLong", { length: error.length, room: error.room });
    if (error.tokens !== undefined) return t("chat.tooManyTokens", { tokens: error.tokens, room: error.room });
  }
  return errorText(error.code);
}

function ErrorBanner() {
  const { t } = useTranslation();
  const error = useAppStore((s) => s.chatError);
  if (!error) return null;
  const store = useAppStore.getState;
  return (
    <div
      role="alert"
      data-testid="chat-error"
      className="flex items-start gap-2 rounded-xl border border-danger/30 bg-danger/5 p-3 text-sm"
    >
      <TriangleAlert className="mt-0.5 size-4 shrink-0 text-danger" />
      <div className="min-w-0 flex-1">
        <div>{bannerText(error, t)}</div>
        <div dir="ltr" className="mt-0.5 text-xs text-muted-foreground">
          {error.message}
        </div>
        {MODELS_CODES.has(error.code) ? (
          <Button size="sm" className="mt-2" onClick={() => store().setView("models")}>
            {t("chat.goToModels")}
          </Button>
        ) : null}
      </div>
      <TooltipButton label={t("common.close")} variant="ghost" size="icon-sm" onClick={() => store().clearChatError()}>
        <X className="size-4" />
      </TooltipButton>
    </div>
  );
}

/** The conversation: the welcome or the messages, the reply being written
 * and the error of the last reply. It follows a growing reply while the user
 * stays near the bottom. */
export function MessageList() {
  const { t } = useTranslation();
  const { messages, live, content, reasoning, error } = useAppStore(
    useShallow((s) => {
      const reply = liveReply(s);
      return {
        messages: s.messages,
        live: reply !== null,
        content: reply?.content,
        reasoning: reply?.reasoning,
        error: s.chatError,
      };
    }),
  );
  const shown = useShownAssistant();
  const region = useRef<HTMLDivElement>(null);
  // Only the messages in sight are drawn: a conversation may hold hundreds,
  // each with its Markdown, formulas and code.
  const list = useListWindow({
    items: messages,
    scroller: region,
    estimateSize: MESSAGE_HEIGHT,
    keyOf: (message) => message.id,
    gap: MESSAGE_GAP,
  });
  // Whether the view stays at the bottom while the messages drawn are
  // measured (their heights replace the estimate): true unless the person
  // scrolled away from the bottom.
  const following = useRef(true);
  const lastTop = useRef(0);
  const total = list.virtualizer.getTotalSize();

  // Brings the end into sight; and again before the next frame is drawn,
  // for a person still following it then: what changes size in the
  // meantime (the composer, which may shrink and grow back within one frame
  // when a refused text is given back, which no resize observer reports)
  // leaves it in sight.
  const frame = useRef<number | null>(null);
  const showEnd = () => {
    const el = region.current;
    if (!el) return;
    list.scrollTo(el.scrollHeight);
    if (frame.current !== null || typeof requestAnimationFrame === "undefined") return;
    frame.current = requestAnimationFrame(() => {
      frame.current = null;
      if (following.current && distanceToBottom(el) > 0) list.scrollTo(el.scrollHeight);
    });
  };
  useLayoutEffect(
    () => () => {
      if (frame.current !== null) cancelAnimationFrame(frame.current);
    },
    [],
  );

  // The error banner is the end of the list too: its appearance brings it
  // into sight.
  useLayoutEffect(() => {
    const el = region.current;
    if (!el) return;
    if (distanceToBottom(el) < FOLLOW_PX || !live) {
      following.current = true;
      showEnd();
    }
  }, [messages, live, content, reasoning, error]);

  useLayoutEffect(() => {
    if (following.current) showEnd();
  }, [total]);

  // For a person following the end, it stays in sight whatever changes size
  // after the render that followed it: the region (the composer grows with
  // its text) or its content (the banner, the welcome, rows measured as they
  // are drawn).
  useLayoutEffect(() => {
    const el = region.current;
    const content = el?.firstElementChild;
    if (!el || !content || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => {
      if (following.current && distanceToBottom(el) > 0) list.scrollTo(el.scrollHeight);
    });
    observer.observe(el);
    observer.observe(content);
    return () => observer.disconnect();
  }, []);

  // Home and End jump at once: the browser's own smooth scroll aims at the
  // end it saw when the key was pressed, and rows measured as they come into
  // sight move that end (and the rows above the view) while it runs. After
  // End the list follows its end until the rows there are measured.
  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    const el = region.current;
    if ((event.key !== "Home" && event.key !== "End") || !el) return;
    if (event.altKey || event.shiftKey || event.metaKey || isEditable(event.target)) return;
    event.preventDefault();
    following.current = event.key === "End";
    if (following.current) showEnd();
    else list.scrollTo(0);
  };

  let lastAssistant = -1;
  messages.forEach((m, index) => {
    if (m.role === "assistant") lastAssistant = index;
  });

  return (
    // The region takes the focus (a click on a message's text gives it too),
    // so Page Down, Page Up, Home and End scroll it wherever it was clicked.
    <div
      ref={region}
      data-testid="message-list"
      role="region"
      tabIndex={0}
      aria-label={t("chat.messageList")}
      className="relative min-h-0 flex-1 overflow-x-hidden overflow-y-auto outline-none focus-visible:ring-2 focus-visible:ring-inset focus-visible:ring-primary/50"
      onScroll={(event) => {
        // Only a move up leaves the end: rows measured below the view
        // lengthen the list without moving it, and a slow computer may
        // report that as a scroll before the end is shown again.
        const el = event.currentTarget;
        const movedUp = el.scrollTop < lastTop.current;
        lastTop.current = el.scrollTop;
        following.current = distanceToBottom(el) < FOLLOW_PX || (following.current && !movedUp);
      }}
      onKeyDown={onKeyDown}
    >
      <div className="flex flex-col gap-6 p-6">
        {messages.length === 0 && !live ? <Welcome /> : null}
        {messages.length > 0 ? (
          <div role="list" {...list.listProps}>
            {list.rows.map((row) => {
              const message = messages[row.index];
              return (
                <div key={message.id} role="listitem" {...list.rowProps(row)}>
                  <StoredMessage
                    message={message}
                    avatar={shown?.avatar}
                    assistantId={shown?.id}
                    onRegenerate={row.index === lastAssistant && !live ? regenerateReply : undefined}
                  />
                </div>
              );
            })}
          </div>
        ) : null}
        <LiveReply />
        <ErrorBanner />
      </div>
    </div>
  );
}

/** Whether keys typed at the element edit text (Home and End move its caret). */
function isEditable(target: EventTarget): boolean {
  const el = target as HTMLElement;
  return el.isContentEditable || ["INPUT", "TEXTAREA", "SELECT"].includes(el.tagName);
}

/** How far the visible part is from the end of the scrolling content. */
function distanceToBottom(el: HTMLElement): number {
  return el.scrollHeight - el.scrollTop - el.clientHeight;
}
