import { memo, useEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { Bot, Cpu, FileText, MessageSquarePlus, Search, Settings } from "lucide-react";
import type { LucideIcon } from "lucide-react";
import { useShallow } from "zustand/react/shallow";
import { Button } from "../ui/button";
import { Input } from "../ui/input";
import { Logo } from "../ui/logo";
import { runAction } from "../../lib/run-action";
import { useListWindow } from "../../lib/use-list-window";
import { cn } from "../../lib/utils";
import type { Assistant, Conversation } from "../../api/types";
import { useAppStore, type View } from "../../store/app-store";
import { ConversationRow } from "./conversation-row";
import { viewPages } from "./view-pages";

const NAV_ITEMS: { view: View; icon: LucideIcon; label: "nav.assistants" | "nav.knowledge" | "nav.models" | "nav.settings" }[] = [
  { view: "assistants", icon: Bot, label: "nav.assistants" },
  { view: "knowledge", icon: FileText, label: "nav.knowledge" },
  { view: "models", icon: Cpu, label: "nav.models" },
  { view: "settings", icon: Settings, label: "nav.settings" },
];

/** A conversation row's height: every row has it (a title on one line, or
 * the title field while renaming), so rows are placed without measuring. */
const ROW_HEIGHT = 40;

/** How long the whole list waits for the frame that draws its first rows
 * before it is loaded anyway (a hidden window draws no frames). */
const FRAME_WAIT_MS = 500;

/** Runs `load` once the frame after now has been drawn, or after
 * FRAME_WAIT_MS when no frame comes; answers the cancel. */
function afterNextFrame(load: () => void): () => void {
  let timer = setTimeout(load, FRAME_WAIT_MS);
  const frame = requestAnimationFrame(() => {
    clearTimeout(timer);
    // A task after the frame's callbacks: the frame is drawn first.
    timer = setTimeout(load);
  });
  return () => {
    cancelAnimationFrame(frame);
    clearTimeout(timer);
  };
}

/** The conversations found, drawn only where the list is scrolled to: a
 * profile may hold thousands. A scroll renders this list alone, and of it
 * only the rows that come into sight. */
const ConversationList = memo(function ConversationList({
  shown,
  currentId,
  streamingId,
  assistants,
  partial,
  empty,
  label,
}: {
  shown: Conversation[];
  /** `shown` is the start of a list not yet loaded whole. */
  partial: boolean;
  currentId: string | null;
  streamingId: string | null;
  assistants: Assistant[];
  empty: string;
  label: string;
}) {
  const avatars = useMemo(() => new Map(assistants.map((a) => [a.id, a.avatar])), [assistants]);
  const scroller = useRef<HTMLElement>(null);
  const list = useListWindow({
    items: shown,
    scroller,
    estimateSize: ROW_HEIGHT,
    fixedSize: true,
    keyOf: (c) => c.id,
    gap: 2,
    setSize: partial ? -1 : undefined,
  });
  return (
    <nav ref={scroller} data-testid="conversation-list" aria-label={label} className="relative mt-2 min-h-0 flex-1 overflow-y-auto px-2 pb-2">
      {shown.length === 0 ? (
        <p className="px-2 py-4 text-center text-sm text-muted-foreground">{empty}</p>
      ) : (
        <ul {...list.listProps}>
          {list.rows.map((row) => {
            const c = shown[row.index];
            return (
              <li key={c.id} {...list.rowProps(row)}>
                <ConversationRow
                  conversation={c}
                  avatar={(c.assistantId !== null ? avatars.get(c.assistantId) : undefined) ?? "💬"}
                  current={c.id === currentId}
                  streaming={streamingId === c.id}
                />
              </li>
            );
          })}
        </ul>
      )}
    </nav>
  );
});

/** The conversation list with search, rename and delete, and the navigation
 * between the views. */
export function Sidebar() {
  const { t } = useTranslation();
  const { conversations, partial, activeId, view, assistants, streamingId } = useAppStore(
    useShallow((s) => ({
      conversations: s.conversations,
      partial: s.conversationsPartial,
      activeId: s.activeId,
      view: s.view,
      assistants: s.assistants,
      streamingId: s.streaming?.conversationId ?? null,
    })),
  );
  const [search, setSearch] = useState("");
  const store = useAppStore.getState;
  const needle = search.trim().toLowerCase();
  const shown = useMemo(
    () => (needle ? conversations.filter((c) => c.title.toLowerCase().includes(needle)) : conversations),
    [conversations, needle],
  );
  const navItems = NAV_ITEMS.filter((item) => viewPages[item.view]);

  // The start loads only the newest conversations, so that a long history
  // does not hold up the window; the whole list follows once they are drawn.
  useEffect(() => {
    if (!partial) return;
    return afterNextFrame(() => void runAction(store().refreshConversations()));
  }, [partial, store]);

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
      <ConversationList
        shown={shown}
        partial={partial}
        currentId={view === "chat" ? activeId : null}
        streamingId={streamingId}
        assistants={assistants}
        empty={t("chat.noConversations")}
        label={t("chat.conversations")}
      />
      {navItems.length > 0 ? (
        <nav aria-label={t("nav.label")} className="flex flex-col gap-0.5 border-t border-border p-2">
          {navItems.map(({ view: name, icon: Icon, label }) => (
            <Button
              key={name}
              variant="ghost"
              data-testid={`nav-${name}`}
              aria-current={view === name ? "page" : undefined}
              className={cn("justify-start", view === name && "bg-accent text-primary")}
              onClick={() => store().setView(name)}
            >
              <Icon className="size-4" />
              {t(label)}
            </Button>
          ))}
        </nav>
      ) : null}
    </aside>
  );
}
