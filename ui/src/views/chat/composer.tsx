import { useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent } from "react";
import { useTranslation } from "react-i18next";
import { ArrowUp, FileText, Globe, Paperclip, Square, X } from "lucide-react";
import { useShallow } from "zustand/react/shallow";
import { api } from "../../api/commands";
import { normalizeError, reportFailure } from "../../api/errors";
import type { DocumentInfo, KnowledgeEvent } from "../../api/types";
import { Spinner } from "../../components/ui/display";
import { TooltipButton } from "../../components/ui/tooltip-button";
import { runAction } from "../../lib/run-action";
import { cn } from "../../lib/utils";
import { useAppStore } from "../../store/app-store";
import { NEW_DRAFT } from "../../store/chat-slice";
import { chooseDocuments, withDocumentFirst } from "../knowledge/knowledge-events";
import { liveReply, openConversation } from "./chat-state";

/** The text box grows with its text up to this height, then scrolls. */
export const MAX_INPUT_PX = 220;

const store = useAppStore.getState;

/** The conversation's documents as chips, kept in step with the open
 * conversation, and the upload that adds to them. */
function useAttachments(activeId: string | null) {
  const { t } = useTranslation();
  const [documents, setDocuments] = useState<DocumentInfo[]>([]);
  const [uploading, setUploading] = useState(false);

  useEffect(() => {
    setDocuments([]);
    if (!activeId) return;
    let current = true;
    api.listDocuments({ kind: "conversation", id: activeId }).then(
      (list) => current && setDocuments(list),
      // Without the list the composer shows no chips; the files themselves
      // are unaffected and show again on the next open.
      () => {},
    );
    return () => {
      current = false;
    };
  }, [activeId]);

  const attach = async () => {
    const chosen = await chooseDocuments();
    if (chosen.length === 0) return;
    setUploading(true);
    try {
      const target = store().activeId ?? (await store().newConversation()).id;
      const stillOpen = () => store().activeId === target;
      const onEvent = (event: KnowledgeEvent) => {
        if (event.type !== "document") return;
        const doc = event.document;
        if (stillOpen()) setDocuments((list) => withDocumentFirst(list, doc));
        if (doc.status === "error") store().showToast(t("knowledge.failed", { name: doc.name }));
      };
      await api.addDocuments(chosen, { conversationId: target }, onEvent);
      // The chips already follow the events; a failed reload keeps them.
      const list = await api.listDocuments({ kind: "conversation", id: target }).catch(() => null);
      if (list && stillOpen()) setDocuments(list);
    } catch (failure) {
      store().showToast(normalizeError(failure).message);
    } finally {
      setUploading(false);
    }
  };

  const remove = async (id: string) => {
    try {
      await api.deleteDocument(id);
    } catch (failure) {
      reportFailure(failure, store().showToast);
      return;
    }
    setDocuments((list) => list.filter((d) => d.id !== id));
  };

  return { documents, uploading, attach, remove };
}

/** Where the user writes: attachments, web search, the text box and send or
 * stop. */
export function Composer() {
  const { t } = useTranslation();
  const { activeId, busy, stopping, webSearch, text } = useAppStore(
    useShallow((s) => ({
      activeId: s.activeId,
      busy: liveReply(s) !== null,
      // A stop on its way or taken: the button stays until the reply ends.
      stopping: ["asked", "told"].includes(liveReply(s)?.stop ?? ""),
      webSearch: s.activeId === null ? s.draftWebSearch : (openConversation(s)?.webSearch ?? false),
      // Each conversation keeps its own unsent text.
      text: s.drafts[s.activeId ?? NEW_DRAFT] ?? "",
    })),
  );
  const input = useRef<HTMLTextAreaElement>(null);
  const { documents, uploading, attach, remove } = useAttachments(activeId);

  useEffect(() => {
    input.current?.focus();
  }, [activeId]);

  useLayoutEffect(() => {
    const box = input.current;
    if (!box) return;
    box.style.height = "auto";
    box.style.height = `${Math.min(box.scrollHeight, MAX_INPUT_PX)}px`;
  }, [text]);

  const submit = () => {
    const message = text.trim();
    if (!message || busy) return;
    store().setDraft("");
    // A reply refused before the message was stored gives the text back to
    // its conversation's composer, unless another draft was begun there.
    void runAction(store().send(message, { fromDraft: true }));
  };

  const onKeyDown = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    if (event.key !== "Enter" || event.shiftKey) return;
    // An Enter that belongs to an input method's composition is its own.
    if (event.nativeEvent.isComposing || event.keyCode === 229) return;
    event.preventDefault();
    submit();
  };

  const toggleWebSearch = () => {
    store()
      .setConversationWebSearch(!webSearch)
      .catch((failure: unknown) => store().showToast(normalizeError(failure).message));
  };

  return (
    <div className="w-full px-6 pb-4">
      {documents.length > 0 || uploading ? (
        <div className="mb-2 flex flex-wrap items-center gap-1.5">
          {documents.map((doc) => (
            <div
              key={doc.id}
              data-testid="attachment-chip"
              title={doc.error ?? undefined}
              className="flex items-center gap-1 rounded-lg border border-border bg-card px-2 py-1 text-xs"
            >
              <FileText className={cn("size-3.5", doc.status === "error" ? "text-danger" : "text-primary")} />
              <span dir="auto" className="max-w-40 truncate">
                {doc.name}
              </span>
              <TooltipButton
                label={t("common.delete")}
                variant="ghost"
                size="icon-sm"
                className="size-auto hover:bg-transparent hover:text-danger"
                onClick={() => void remove(doc.id)}
              >
                <X className="size-3" />
              </TooltipButton>
            </div>
          ))}
          {uploading ? (
            <span data-testid="attachment-progress" className="flex items-center gap-1 text-xs text-muted-foreground">
              <Spinner className="size-3" />
              {t("knowledge.processing")}
            </span>
          ) : null}
        </div>
      ) : null}
      <div className="flex items-end gap-2 rounded-2xl border border-border bg-card p-2 shadow-sm focus-within:ring-2 focus-within:ring-primary/30">
        <TooltipButton
          label={t("chat.attach")}
          variant="ghost"
          size="icon"
          data-testid="attach-button"
          disabled={uploading}
          onClick={() => void attach()}
        >
          <Paperclip className="size-4" />
        </TooltipButton>
        <TooltipButton
          label={t("chat.webSearch")}
          variant="ghost"
          size="icon"
          aria-pressed={webSearch}
          data-testid="web-search-toggle"
          className={cn(webSearch && "bg-primary/15 text-primary")}
          onClick={toggleWebSearch}
        >
          <Globe className="size-4" />
        </TooltipButton>
        <textarea
          ref={input}
          rows={1}
          data-testid="composer-input"
          value={text}
          onChange={(e) => store().setDraft(e.target.value)}
          onKeyDown={onKeyDown}
          placeholder={t("chat.placeholder")}
          className="max-h-[220px] min-h-9 flex-1 resize-none overflow-y-auto bg-transparent py-1.5 text-start text-[15px] leading-relaxed outline-none placeholder:text-start placeholder:text-muted-foreground"
        />
        {busy ? (
          <TooltipButton
            label={t("chat.stop")}
            variant="secondary"
            size="icon"
            data-testid="stop-button"
            disabled={stopping}
            onClick={() => void runAction(store().stop())}
          >
            <Square className="size-4 fill-current" />
          </TooltipButton>
        ) : (
          <TooltipButton
            label={t("chat.send")}
            size="icon"
            data-testid="send-button"
            disabled={text.trim() === ""}
            onClick={submit}
          >
            <ArrowUp className="size-4" />
          </TooltipButton>
        )}
      </div>
      <p className="mt-1.5 text-center text-[11px] text-muted-foreground">{t("chat.disclaimer")}</p>
    </div>
  );
}
