import type { Assistant } from "../../api/types";
import { GENERAL_ASSISTANT_ID } from "../../components/ui/assistant";
import { useAppStore, type AppState } from "../../store/app-store";

/** The open conversation, or none. */
export function openConversation(s: AppState) {
  return s.conversations.find((c) => c.id === s.activeId) ?? null;
}

/** The reply being written in the open conversation; a reply that streams
 * in another conversation is not shown here. */
export function liveReply(s: AppState) {
  return s.streaming !== null && s.streaming.conversationId === s.activeId ? s.streaming : null;
}

/** The assistant the view shows: the open conversation's, the general preset
 * when there is none, the first of the list when the id is unknown. */
export function shownAssistant(s: AppState): Assistant | null {
  const wanted = openConversation(s)?.assistantId ?? GENERAL_ASSISTANT_ID;
  return s.assistants.find((a) => a.id === wanted) ?? s.assistants[0] ?? null;
}

export function useShownAssistant(): Assistant | null {
  return useAppStore(shownAssistant);
}
