import type { ComponentType } from "react";
import type { View } from "../../store/app-store";
import { AssistantsPage } from "../../views/assistants/assistants-page";
import { ChatPage } from "../../views/chat/chat-page";
import { KnowledgePage } from "../../views/knowledge/knowledge-page";
import { ModelsPage } from "../../views/models/models-page";
import { SettingsPage } from "../../views/settings/settings-page";

/** The pages the frame can show, by view name. A view without a page here
 * has no navigation button yet. */
export const viewPages: Partial<Record<View, ComponentType>> = {
  chat: ChatPage,
  assistants: AssistantsPage,
  knowledge: KnowledgePage,
  models: ModelsPage,
  settings: SettingsPage,
};
