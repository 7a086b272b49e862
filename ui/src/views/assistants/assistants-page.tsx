import { useState } from "react";
import { useTranslation } from "react-i18next";
import { BookOpen, MessageSquare, Pencil, Plus, Trash } from "lucide-react";
import { api } from "../../api/commands";
import type { Assistant, AssistantDraft } from "../../api/types";
import { AssistantAvatar, GENERAL_ASSISTANT_ID } from "../../components/ui/assistant";
import { Button } from "../../components/ui/button";
import { confirmAction } from "../../components/ui/confirm";
import { Badge, Card } from "../../components/ui/display";
import { IsolatedText } from "../../components/ui/isolated-text";
import { TooltipButton } from "../../components/ui/tooltip-button";
import { useAppStore } from "../../store/app-store";
import { toastFailure } from "../../lib/run-action";
import { AssistantEditor, emptyAssistant } from "./assistant-editor";

const store = useAppStore.getState;

function AssistantCard({ assistant, onEdit }: { assistant: Assistant; onEdit: () => void }) {
  const { t } = useTranslation();
  const remove = async () => {
    if (!(await confirmAction(t("assistants.confirmDelete", { name: assistant.name })))) return;
    try {
      await api.deleteAssistant(assistant.id);
      await store().refreshAssistants();
    } catch (failure) {
      toastFailure(failure);
    }
  };
  return (
    <Card data-testid="assistant-card" data-assistant-id={assistant.id} className="flex flex-col gap-3">
      <div className="flex items-start gap-3">
        <div className="flex size-11 shrink-0 items-center justify-center rounded-xl bg-accent text-2xl">
          <AssistantAvatar assistantId={assistant.id} avatar={assistant.avatar} />
        </div>
        <div className="min-w-0 flex-1">
          <div className="flex items-center gap-1.5">
            <IsolatedText truncate data-testid="assistant-card-name" className="font-semibold" text={assistant.name} />
            {assistant.isPreset ? <Badge>{t("assistants.preset")}</Badge> : null}
            {assistant.useKnowledge ? <BookOpen className="size-3.5 shrink-0 text-primary" /> : null}
          </div>
          <p dir="auto" className="line-clamp-2 text-sm text-muted-foreground">
            {assistant.description}
          </p>
        </div>
      </div>
      <div className="mt-auto flex items-center gap-1">
        <Button
          size="sm"
          data-testid="assistant-chat"
          onClick={() => void store().newConversation(assistant.id).catch(toastFailure)}
        >
          <MessageSquare className="size-3.5" />
          {t("assistants.chat")}
        </Button>
        <TooltipButton label={t("common.edit")} variant="ghost" size="icon-sm" data-testid="assistant-edit" onClick={onEdit}>
          <Pencil className="size-3.5" />
        </TooltipButton>
        {assistant.id === GENERAL_ASSISTANT_ID ? null : (
          <TooltipButton
            label={t("common.delete")}
            variant="ghost"
            size="icon-sm"
            data-testid="assistant-delete"
            onClick={() => void remove()}
          >
            <Trash className="size-3.5" />
          </TooltipButton>
        )}
      </div>
    </Card>
  );
}

/** The assistants view: every assistant as a card, and the editor. */
export function AssistantsPage() {
  const { t } = useTranslation();
  const assistants = useAppStore((s) => s.assistants);
  const [editing, setEditing] = useState<AssistantDraft | null>(null);

  const save = async (record: AssistantDraft) => {
    try {
      const stored = await api.saveAssistant(record);
      await store().refreshAssistants();
      store().showToast(t("assistants.saved"));
      return stored;
    } catch (failure) {
      toastFailure(failure);
      throw failure;
    }
  };

  return (
    <div data-testid="assistants-page" className="mx-auto flex w-full max-w-[64rem] flex-col gap-6 p-6">
      <header className="flex flex-wrap items-start justify-between gap-3">
        <div>
          <h1 className="text-2xl font-bold">{t("assistants.title")}</h1>
          <p className="text-sm text-muted-foreground">{t("assistants.subtitle")}</p>
        </div>
        <Button data-testid="assistant-create" onClick={() => setEditing({ ...emptyAssistant })}>
          <Plus className="size-4" />
          {t("assistants.create")}
        </Button>
      </header>
      <div className="grid gap-3 sm:grid-cols-2 lg:grid-cols-3">
        {assistants.map((a) => (
          <AssistantCard key={a.id} assistant={a} onEdit={() => setEditing(a)} />
        ))}
      </div>
      {editing ? <AssistantEditor initial={editing} onClose={() => setEditing(null)} onSave={save} /> : null}
    </div>
  );
}
