import { memo, useState, type KeyboardEvent } from "react";
import { useTranslation } from "react-i18next";
import { Check, Pencil, Trash, X } from "lucide-react";
import type { LucideIcon } from "lucide-react";
import type { Conversation } from "../../api/types";
import { runAction } from "../../lib/run-action";
import { IsolatedText } from "../ui/isolated-text";
import { cn } from "../../lib/utils";
import { useAppStore } from "../../store/app-store";
import { AssistantAvatar } from "../ui/assistant";
import { Button } from "../ui/button";
import { confirmAction } from "../ui/confirm";
import { Input } from "../ui/input";
import { Tooltip } from "../ui/tooltip";

/** A small icon button with its tooltip; the click does not reach the row. */
function IconAction({ label, icon: Icon, onClick }: { label: string; icon: LucideIcon; onClick: () => void }) {
  return (
    <Tooltip label={label}>
      <Button
        variant="ghost"
        size="icon-sm"
        aria-label={label}
        onClick={(event) => {
          event.stopPropagation();
          onClick();
        }}
      >
        <Icon className="size-3.5" />
      </Button>
    </Tooltip>
  );
}

/** The title field of a row being renamed: Enter or the check saves a
 * non-blank title, Escape or the cross leaves the title as it was. */
function TitleEditor({ conversation, onDone }: { conversation: Conversation; onDone: () => void }) {
  const { t } = useTranslation();
  const [title, setTitle] = useState(conversation.title);
  const commit = async () => {
    const trimmed = title.trim();
    // On failure the list keeps the old title and the toast says why.
    if (trimmed) await runAction(useAppStore.getState().renameConversation(conversation.id, trimmed));
    onDone();
  };
  const onKeyDown = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key === "Enter") {
      event.preventDefault();
      void commit();
    } else if (event.key === "Escape") {
      onDone();
    }
  };
  return (
    <>
      <Input
        autoFocus
        dir="auto"
        aria-label={t("common.rename")}
        value={title}
        onChange={(e) => setTitle(e.target.value)}
        onKeyDown={onKeyDown}
        className="h-7"
      />
      <IconAction label={t("common.save")} icon={Check} onClick={() => void commit()} />
      <IconAction label={t("common.cancel")} icon={X} onClick={onDone} />
    </>
  );
}

/** One conversation in the sidebar. Its title is a button (a click or Enter
 * opens the conversation), followed by rename and delete, which are always
 * in the tab order and take room only on hover or while the row holds the
 * focus; otherwise the title has the row's whole width. It renders again
 * only when its own props change, not on each scroll of the list. */
export const ConversationRow = memo(function ConversationRow({
  conversation,
  avatar,
  current,
  streaming,
}: {
  conversation: Conversation;
  avatar: string;
  current: boolean;
  streaming: boolean;
}) {
  const { t } = useTranslation();
  const [editing, setEditing] = useState(false);
  const store = useAppStore.getState;
  const remove = async () => {
    if (await confirmAction(t("chat.confirmDelete"))) await runAction(store().deleteConversation(conversation.id));
  };
  return (
    <div
      data-testid="conversation-row"
      aria-current={current ? "page" : undefined}
      className={cn(
        "group flex items-center gap-2 rounded-lg px-2 py-1.5 text-sm focus-within:bg-muted hover:bg-muted",
        current && "bg-accent text-primary",
      )}
    >
      <AssistantAvatar assistantId={conversation.assistantId} avatar={avatar} className="size-5 text-base" />
      {editing ? (
        <TitleEditor conversation={conversation} onDone={() => setEditing(false)} />
      ) : (
        <>
          <button
            type="button"
            className="min-w-0 flex-1 cursor-pointer rounded text-start outline-none focus-visible:ring-2 focus-visible:ring-primary/50"
            onClick={() => void runAction(store().openConversation(conversation.id))}
          >
            <IsolatedText truncate data-testid="conversation-title" text={conversation.title || t("chat.untitled")} />
          </button>
          {streaming ? (
            <span data-testid="streaming-dot" className="size-2 shrink-0 animate-pulse rounded-full bg-primary" />
          ) : null}
          {/* Hidden, the buttons take no width (and cancel the row's gap
              before them), so the title has the whole row; they stay
              focusable, and focus in the row shows them. */}
          <span className="-ms-2 flex w-0 shrink-0 items-center overflow-hidden opacity-0 group-focus-within:ms-0 group-focus-within:w-auto group-focus-within:overflow-visible group-focus-within:opacity-100 group-hover:ms-0 group-hover:w-auto group-hover:overflow-visible group-hover:opacity-100">
            <IconAction label={t("common.rename")} icon={Pencil} onClick={() => setEditing(true)} />
            <IconAction label={t("common.delete")} icon={Trash} onClick={() => void remove()} />
          </span>
        </>
      )}
    </div>
  );
});
