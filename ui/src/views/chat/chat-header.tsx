import { useTranslation } from "react-i18next";
import { ChevronDown } from "lucide-react";
import { useShallow } from "zustand/react/shallow";
import { assistantLabel } from "../../components/ui/assistant";
import { Select } from "../../components/ui/input";
import { IsolatedText } from "../../components/ui/isolated-text";
import { Tooltip } from "../../components/ui/tooltip";
import { runAction } from "../../lib/run-action";
import { isolate } from "../../lib/direction";
import { splitAround } from "../../lib/split-around";
import { useModelLabel } from "../../lib/use-model-label";
import { useAppStore } from "../../store/app-store";
import { openConversation, useShownAssistant } from "./chat-state";

/** A picker label: the text around a model's name, and the name itself
 * ("" when the text names no model). */
interface PickerText {
  before: string;
  name: string;
  after: string;
}

/** The first entry of the model drop-down: the model a conversation without
 * one of its own uses. */
function useDefaultModelText(): PickerText {
  const { t } = useTranslation();
  const modelLabel = useModelLabel();
  const { installed, activeModel, selectableDefault } = useAppStore(
    useShallow((s) => ({
      installed: s.installed,
      activeModel: s.settings.activeModel ?? "",
      selectableDefault: s.settings.selectableDefaultModel ?? "",
    })),
  );
  const chatModels = installed.filter((m) => m.kind === "chat");
  const plain = (text: string): PickerText => ({ before: text, name: "", after: "" });
  if (activeModel && !chatModels.some((m) => m.key === activeModel)) return plain(t("chat.missingModel"));
  const key = activeModel || selectableDefault;
  const model = key ? chatModels.find((m) => m.key === key) : undefined;
  if (!model) return plain(t("chat.chooseModel"));
  const [before, after] = splitAround((name) => t("chat.defaultModel", { name }));
  return { before, name: modelLabel(model), after };
}

/** The label as one text (an option of the drop-down), the name isolated so
 * that its own direction does not reorder the words around it. */
const joined = ({ before, name, after }: PickerText) => before + (name ? isolate(name) : "") + after;

/** What the closed model drop-down shows. A model's name takes its own
 * direction (an English name left to right, an Arabic one right to left) in
 * an element of its own and is the part cut with an ellipsis, at its own
 * end, so the brackets around it and the words of the interface language
 * stay whole in either direction. */
function PickerLabel({ text }: { text: PickerText }) {
  return (
    <span
      aria-hidden
      data-testid="model-picker-label"
      className="pointer-events-none absolute inset-0 flex items-center gap-1 overflow-hidden rounded-lg border border-border bg-card px-3 text-xs peer-focus:ring-2 peer-focus:ring-primary/40"
    >
      <span className="flex min-w-0 flex-1 items-center whitespace-pre">
        {/* Words around a model's name stay whole; a text without a name is
            cut at its end when the drop-down has narrowed. */}
        {text.before ? <span className={text.name ? "shrink-0" : "min-w-0 truncate"}>{text.before}</span> : null}
        {text.name ? (
          <span dir="auto" className="min-w-0 truncate">
            {text.name}
          </span>
        ) : null}
        {text.after ? <span className="shrink-0">{text.after}</span> : null}
      </span>
      <ChevronDown className="size-3.5 shrink-0 text-muted-foreground" />
    </span>
  );
}

/** The drop-downs' widths: their own while the header has room, narrower
 * (down to 7 rem) before the title beside them falls below its least width
 * (10 rem, the heading's `min-w-40`). */
const PICKER_WIDTH = { assistant: "w-44 min-w-28 shrink", model: "w-48 min-w-28 shrink" };

function ConversationPickers() {
  const { t } = useTranslation();
  const { conversation, assistants, installed } = useAppStore(
    useShallow((s) => ({ conversation: openConversation(s), assistants: s.assistants, installed: s.installed })),
  );
  const shown = useShownAssistant();
  const defaultText = useDefaultModelText();
  const modelLabel = useModelLabel();
  const chatModels = installed.filter((m) => m.kind === "chat");
  const pinned = conversation?.modelId ?? null;
  const chosen = chatModels.find((m) => m.key === pinned);
  // A conversation pinned to a model that is gone says so: its replies fail
  // until another model is chosen.
  const shownText: PickerText = chosen
    ? { before: "", name: modelLabel(chosen), after: "" }
    : pinned
      ? { before: t("chat.missingModel"), name: "", after: "" }
      : defaultText;
  if (!conversation) return null;
  const store = useAppStore.getState;
  return (
    <>
      <Tooltip label={t("chat.assistant")} className={PICKER_WIDTH.assistant}>
        <Select
          aria-label={t("chat.assistant")}
          className="h-8 w-full min-w-0 text-xs"
          value={shown?.id ?? ""}
          onChange={(e) => void runAction(store().setConversationAssistant(e.target.value))}
        >
          {assistants.map((a) => (
            <option key={a.id} value={a.id} dir="auto">
              {assistantLabel(a)}
            </option>
          ))}
        </Select>
      </Tooltip>
      <Tooltip label={t("chat.model")} className={PICKER_WIDTH.model}>
        <span className="relative block h-8 w-full min-w-0">
          <Select
            aria-label={t("chat.model")}
            className="peer absolute inset-0 h-8 w-full text-xs opacity-0"
            value={conversation.modelId ?? ""}
            onChange={(e) => void runAction(store().setConversationModel(e.target.value || null))}
          >
            <option value="">{joined(defaultText)}</option>
            {pinned && !chosen ? (
              <option value={pinned} disabled>
                {t("chat.missingModel")}
              </option>
            ) : null}
            {chatModels.map((m) => (
              <option key={m.key} value={m.key}>
                {isolate(modelLabel(m))}
              </option>
            ))}
          </Select>
          <PickerLabel text={shownText} />
        </span>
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
      <h1 className="min-w-40 flex-1 font-semibold">
        <IsolatedText truncate data-testid="chat-title" text={title || t("chat.newTitle")} />
      </h1>
      <ConversationPickers />
    </header>
  );
}
