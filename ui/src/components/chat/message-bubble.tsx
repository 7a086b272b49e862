import { useLayoutEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { Brain, Check, Copy, RotateCcw, Scissors } from "lucide-react";
import type { Citation } from "../../api/types";
import { useCopy } from "../../lib/use-copy";
import { cn } from "../../lib/utils";
import { AssistantAvatar } from "../ui/assistant";
import { TooltipButton } from "../ui/tooltip-button";
import { DisclosureButton } from "./disclosure-button";
import { MarkdownMessage } from "./markdown-message";
import { SourcesList } from "./sources-list";

export interface MessageBubbleProps {
  role: string;
  content: string;
  reasoning?: string | null;
  citations?: Citation[];
  webQuery?: string | null;
  tokensPerSec?: number | null;
  avatar?: string;
  assistantId?: string;
  streaming?: boolean;
  /** The reply ended before it finished (its engine stopped). */
  cut?: boolean;
  /** The reply's web search failed: it answers from the model's knowledge. */
  webFailed?: boolean;
  onRegenerate?: () => void;
}

/** The web search line of a reply: the query it searched, or that the
 * search failed and the answer is the model's own. */
export function WebSearchLine({ query, failed, className }: { query: string; failed: boolean; className?: string }) {
  const { t } = useTranslation();
  return (
    <div dir="auto" data-testid="web-search-line" className={cn("mt-2 text-xs text-muted-foreground", className)}>
      {t(failed ? "chat.searchFailed" : "chat.searched", { query })}
    </div>
  );
}

/** The last text inside `node` that is more than white space, or null. */
function lastText(node: Node): Node | null {
  for (let child = node.lastChild; child; child = child.previousSibling) {
    if (child.nodeType === Node.TEXT_NODE) {
      if (child.textContent?.trim()) return child;
    } else if (child.nodeType === Node.ELEMENT_NODE) {
      const found = lastText(child);
      if (found) return found;
    }
  }
  return null;
}

/** The element that shows the typing caret after its content: the one that
 * holds the reply's last text, so the caret follows that text in its own
 * line and direction (a typeset formula as a whole); the wrapper itself while
 * there is no text yet. */
function caretHolder(wrapper: HTMLElement): HTMLElement {
  const holder = lastText(wrapper)?.parentElement;
  if (!holder) return wrapper;
  return holder.closest(".katex")?.parentElement ?? holder;
}

/** Marks the caret's holder while the reply streams, before each paint. The
 * mark is an attribute of its own, which React leaves alone. */
function useTypingCaret(wrapper: React.RefObject<HTMLDivElement | null>, streaming: boolean, content: string) {
  useLayoutEffect(() => {
    if (!streaming || !wrapper.current) return;
    const holder = caretHolder(wrapper.current);
    holder.setAttribute("data-caret", "");
    return () => holder.removeAttribute("data-caret");
  }, [wrapper, streaming, content]);
}

/** One message of the conversation: the user's as plain text, the
 * assistant's as Markdown with its reasoning, web search line, sources and,
 * once finished, its actions. */
export function MessageBubble({
  role,
  content,
  reasoning,
  citations = [],
  webQuery,
  tokensPerSec,
  avatar,
  assistantId,
  streaming = false,
  cut = false,
  webFailed = false,
  onRegenerate,
}: MessageBubbleProps) {
  const { t } = useTranslation();
  const [copied, copy] = useCopy();
  const [reasoningOpen, setReasoningOpen] = useState(false);
  const contentRef = useRef<HTMLDivElement>(null);
  useTypingCaret(contentRef, streaming && role !== "user", content);

  if (role === "user") {
    return (
      <div data-testid="message" data-role="user" className="flex">
        <div
          dir="auto"
          className="max-w-[80%] whitespace-pre-wrap rounded-2xl rounded-ss-sm bg-primary px-4 py-2.5 text-primary-foreground"
        >
          {content}
        </div>
      </div>
    );
  }

  return (
    <div
      data-testid="message"
      data-role="assistant"
      data-streaming={streaming || undefined}
      className="group flex gap-3"
    >
      <div className="flex size-8 shrink-0 items-center justify-center rounded-full bg-accent">
        <AssistantAvatar assistantId={assistantId} avatar={avatar} className="size-6" />
      </div>
      <div className="min-w-0 flex-1">
        {reasoning ? (
          <>
            <DisclosureButton
              open={reasoningOpen}
              onToggle={() => setReasoningOpen((open) => !open)}
              className="gap-1 text-xs text-muted-foreground hover:text-foreground"
            >
              <Brain className="size-3.5" />
              {streaming && !content ? t("chat.thinking") : t("chat.showReasoning")}
            </DisclosureButton>
            {reasoningOpen ? (
              <div
                dir="auto"
                data-testid="reasoning"
                className="mt-1 whitespace-pre-wrap border-s-2 border-border ps-3 text-xs leading-relaxed text-muted-foreground"
              >
                {reasoning}
              </div>
            ) : null}
          </>
        ) : null}
        <div ref={contentRef} data-testid="message-content" className={cn(streaming && "typing-caret")}>
          <MarkdownMessage text={content} streaming={streaming} />
        </div>
        {cut ? (
          <div data-testid="reply-cut" className="mt-2 flex items-center gap-1.5 text-xs text-danger">
            <Scissors className="size-3.5 shrink-0" />
            {t("chat.replyCut")}
          </div>
        ) : null}
        {webQuery ? <WebSearchLine query={webQuery} failed={webFailed} /> : null}
        <SourcesList citations={citations} />
        {streaming ? null : (
          <div className="mt-1 flex items-center gap-1 text-muted-foreground opacity-0 transition-opacity group-hover:opacity-100 group-focus-within:opacity-100">
            <TooltipButton label={t("common.copy")} variant="ghost" size="icon-sm" onClick={() => void copy(content)}>
              {copied ? <Check className="size-3.5" /> : <Copy className="size-3.5" />}
            </TooltipButton>
            {onRegenerate ? (
              <TooltipButton label={t("chat.regenerate")} variant="ghost" size="icon-sm" onClick={onRegenerate}>
                <RotateCcw className="size-3.5" />
              </TooltipButton>
            ) : null}
            {tokensPerSec !== null && tokensPerSec !== undefined ? (
              <span className="text-[11px]">{t("chat.speed", { tps: tokensPerSec.toFixed(1) })}</span>
            ) : null}
          </div>
        )}
      </div>
    </div>
  );
}
