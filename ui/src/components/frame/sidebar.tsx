import { useState, type KeyboardEvent } from "react";
import { useTranslation } from "react-i18next";
import { Bot, Check, Cpu, FileText, MessageSquarePlus, Pencil, Search, Settings, Trash, X } from "lucide-react";
import type { LucideIcon } from "lucide-react";
import { useShallow } from "zustand/react/shallow";
import { AssistantAvatar } from "../ui/assistant";
import { Button } from "../ui/button";
import { confirmAction } from "../ui/confirm";
import { Input } from "../ui/input";
import { Logo } from "../ui/logo";
import { Tooltip } from "../ui/tooltip";
import { runAction } from "../../lib/run-action";
import { cn } from "../../lib/utils";
import { useAppStore, type View } from "../../store/app-store";
import { viewPages } from "./view-pages";

const NAV_ITEMS: { view: View; icon: LucideIcon; label: "nav.assistants" | "nav.knowledge" | "nav.models" | "nav.settings" }[] = [
  { view: "assistants", icon: Bot, label: "nav.assistants" },
  { view: "knowledge", icon: FileText, label: "nav.knowledge" },
  { view: "models", icon: Cpu, label: "nav.models" },
  { view: "settings", icon: Settings, label: "nav.settings" },
];

/** A small icon button with its tooltip; the click does not reach the row. */
function IconAction({
  label,
  icon: Icon,
  onClick,
}: {
  label: string;
  icon: LucideIcon;
  onClick: () => void;
}) {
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

/** The conversation list with search, rename and delete, and the navigation
 * between the views. */
export function Sidebar() {
  const { t } = useTranslation();
  const { conversations, activeId, view, assistants, streamingId } = useAppStore(
    useShallow((s) => ({
      conversations: s.conversations,
      activeId: s.activeId,
      view: s.view,
      assistants: s.assistants,
      streamingId: s.streaming?.conversationId ?? null,
    })),
  );
  const [search, setSearch] = useState("");
  const [editingId, setEditingId] = useState<string | null>(null);
  const [editTitle, setEditTitle] = useState("");

  const store = useAppStore.getState;
  const needle = search.trim().toLowerCase();
  const shown = needle
    ? conversations.filter((c) => c.title.toLowerCase().includes(needle))
    : conversations;
  const navItems = NAV_ITEMS.filter((item) => viewPages[item.view]);

  const commitEdit = async (id: string) => {
    const title = editTitle.trim();
    // On failure the list keeps the old title and the toast says why.
    if (title) await runAction(store().renameConversation(id, title));
    setEditingId(null);
  };
  const onEditKey = (event: KeyboardEvent<HTMLInputElement>, id: string) => {
    if (event.key === "Enter") {
      event.preventDefault();
      void commitEdit(id);
    } else if (event.key === "Escape") {
      setEditingId(null);
    }
  };
  const remove = async (id: string) => {
    if (await confirmAction(t("chat.confirmDelete"))) {
      await runAction(store().deleteConversation(id));
    }
  };

  return (
    <aside className="flex h-full w-72 shrink-0 flex-col border-e border-border bg-card">
      <div className="flex items-center gap-2 p-4">
        <Logo variant="mark" decorative />
        <div className="min-w-0">
          <div className="truncate font-bold">{t("app.name")}</div>
          <div className="truncate text-xs text-muted-foreground">{t("app.tagline")}</div>
        </div>
      </div>
      <div className="flex flex-col gap-2 px-3">
        <Button className="w-full" onClick={() => void runAction(store().newConversation())}>
          <MessageSquarePlus className="size-4" />
          {t("chat.new")}
        </Button>
        <div className="relative">
          <Search className="pointer-events-none absolute start-2.5 top-1/2 size-4 -translate-y-1/2 text-muted-foreground" />
          <Input
            value={search}
            onChange={(e) => setSearch(e.target.value)}
            placeholder={t("chat.search")}
            className="ps-8"
          />
        </div>
      </div>
      <nav className="mt-2 min-h-0 flex-1 overflow-y-auto px-2 pb-2">
        {shown.length === 0 ? (
          <p className="px-2 py-4 text-center text-sm text-muted-foreground">{t("chat.noConversations")}</p>
        ) : (
          <ul className="flex flex-col gap-0.5">
            {shown.map((c) => {
              const editing = editingId === c.id;
              const avatar = assistants.find((a) => a.id === c.assistantId)?.avatar ?? "💬";
              return (
                <li key={c.id}>
                  <div
                    data-testid="conversation-row"
                    aria-current={c.id === activeId && view === "chat" ? "page" : undefined}
                    onClick={() => {
                      if (!editing) void runAction(store().openConversation(c.id));
                    }}
                    className={cn(
                      "group flex cursor-pointer items-center gap-2 rounded-lg px-2 py-1.5 text-sm hover:bg-muted",
                      c.id === activeId && view === "chat" && "bg-accent text-primary",
                    )}
                  >
                    <AssistantAvatar assistantId={c.assistantId} avatar={avatar} className="size-5 text-base" />
                    {editing ? (
                      <>
                        <Input
                          autoFocus
                          dir="auto"
                          value={editTitle}
                          onChange={(e) => setEditTitle(e.target.value)}
                          onKeyDown={(e) => onEditKey(e, c.id)}
                          className="h-7"
                        />
                        <IconAction label={t("common.save")} icon={Check} onClick={() => void commitEdit(c.id)} />
                        <IconAction label={t("common.cancel")} icon={X} onClick={() => setEditingId(null)} />
                      </>
                    ) : (
                      <>
                        <span dir="auto" className="min-w-0 flex-1 truncate">
                          {c.title || t("chat.untitled")}
                        </span>
                        {streamingId === c.id ? (
                          <span data-testid="streaming-dot" className="size-2 shrink-0 animate-pulse rounded-full bg-primary" />
                        ) : null}
                        <span className="hidden shrink-0 items-center group-focus-within:flex group-hover:flex">
                          <IconAction
                            label={t("common.rename")}
                            icon={Pencil}
                            onClick={() => {
                              setEditingId(c.id);
                              setEditTitle(c.title);
                            }}
                          />
                          <IconAction label={t("common.delete")} icon={Trash} onClick={() => void remove(c.id)} />
                        </span>
                      </>
                    )}
                  </div>
                </li>
              );
            })}
          </ul>
        )}
      </nav>
      {navItems.length > 0 ? (
        <div className="flex flex-col gap-0.5 border-t border-border p-2">
          {navItems.map(({ view: name, icon: Icon, label }) => (
            <Button
              key={name}
              variant="ghost"
              aria-current={view === name ? "page" : undefined}
              className={cn("justify-start", view === name && "bg-accent text-primary")}
              onClick={() => store().setView(name)}
            >
              <Icon className="size-4" />
              {t(label)}
            </Button>
          ))}
        </div>
      ) : null}
    </aside>
  );
}
