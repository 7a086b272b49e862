import type { ComponentType } from "react";
import type { View } from "../../store/app-store";
import { ChatPage } from "../../views/chat/chat-page";

/** The pages the frame can show, by view name. A view without a page here
 * has no navigation button yet. */
export const viewPages: Partial<Record<View, ComponentType>> = {
  chat: ChatPage,
};
