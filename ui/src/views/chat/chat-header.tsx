import { useTranslation } from "react-i18next";
import { useShallow } from "zustand/react/shallow";
import { assistantLabel } from "../../components/ui/assistant";
import { Select } from "../../components/ui/input";
import { Tooltip } from "../../components/ui/tooltip";
import { runAction } from "../../lib/run-action";
import { useAppStore } from "../../store/app-store";
import { modelLabel, openConversation, useShownAssistant } from "./chat-state";

/** The first entry of the model drop-down: the model a conversation without
 * one of its own uses. */
function useDefaultModelText(): string {
  const { t } = useTranslation();
  const { installed, activeModel, selectableDefault } = useAppStore(
    useShallow((s) => ({
      installed: s.installed,
      activeModel: s.settings.activeModel ?? "",
      selectableDefault: s.settings.selectableDefaultModel ?? "",
    })),
  );
  const chatModels = installed.filter((m) => m.kind === "chat");
  if (activeModel && !chatModels.some((m) => m.key === activeModel)) return t("chat.missingModel");
  const key = activeModel || selectableDefault;
  const model = key ? chatModels.find((m) => m.key === key) : undefined;
  return model ? t("chat.defaultModel", { name: modelLabel(model) }) : t("chat.chooseModel");
}

function ConversationPickers() {
  const { t } = useTranslation();
  const { conversation, assistants, installed } = useAppStore(
    useShallow((s) => ({ conversation: openConversation(s), assistants: s.assistants, installed: s.installed })),
  );
  const shown = useShownAssistant();
  const defaultText = useDefaultModelText();
  if (!conversation) return null;
  const store = useAppStore.getState;
  return (
    <>
      <Tooltip label={t("chat.assistant")}>
        <Select
          aria-label={t("chat.assistant")}
          className="h-8 w-44 text-xs"
          value={shown?.id ?? ""}
          onChange={(e) => void runAction(store().setConversationAssistant(e.target.value))}
        >
          {assistants.map((a) => (
            <option key={a.id} value={a.id}>
              {assistantLabel(a)}
            </option>
          ))}
        </Select>
      </Tooltip>
      <Tooltip label={t("chat.model")}>
        <Select
          aria-label={t("chat.model")}
          className="h-8 w-48 text-xs"
          value={conversation.modelId ?? ""}
          onChange={(e) => void runAction(store().setConversationModel(e.target.value || null))}
        >
          <option value="">{defaultText}</option>
          {installed
            .filter((m) => m.kind === "chat")
            .map((m) => (
              <option key={m.key} value={m.key}>
                {modelLabel(m)}
              </option>
            ))}
        </Select>
      </Tooltip>
    </>
  );
}

/** The conversation's title, with its assistant and model drop-downs while
 * a conversation is open. */
export function ChatHeader() {
  const { t } = useTranslation();
  const title = useAppStore((s) => openConversation(s)?.title ?? "");
  return (
    <header className="flex items-center gap-3 border-b border-border px-5 py-2.5">
      <h1 dir="auto" className="min-w-0 flex-1 truncate font-semibold">
        {title || t("chat.newTitle")}
      </h1>
      <ConversationPickers />
    </header>
  );
}
