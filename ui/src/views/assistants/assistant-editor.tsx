import { useState } from "react";
import { useTranslation } from "react-i18next";
import type { Assistant, AssistantDraft } from "../../api/types";
import { Button } from "../../components/ui/button";
import { Modal } from "../../components/ui/modal";
import { Field, Input, Select, Switch, Textarea } from "../../components/ui/input";
import { useModelLabel } from "../../lib/use-model-label";
import { StarterSuggestions } from "../../lib/starter-suggestions";
import { useAppStore } from "../../store/app-store";
import { KnowledgePanel } from "../knowledge/knowledge-panel";

/** The record a new assistant starts from; the native side gives it an id. */
export const emptyAssistant: AssistantDraft = {
  id: "",
  name: "",
  description: "",
  avatar: "🤖",
  systemPrompt: "",
  modelId: null,
  temperature: 0.7,
  topP: 0.9,
  maxTokens: 1024,
  useKnowledge: false,
  tools: [],
};

/** The reply length to store: a typed number as it is; an emptied field keeps
 * the length the editor was opened with (0 would cut every reply short). */
export function maxTokensValue(text: string, opened: number): number {
  const typed = text.trim();
  if (typed === "") return opened;
  const value = Number(typed);
  return Number.isFinite(value) ? value : opened;
}

function SuggestionPreview({ systemPrompt, name }: { systemPrompt: string; name: string }) {
  const { t } = useTranslation();
  const prompts = systemPrompt.trim() ? StarterSuggestions(systemPrompt, name.trim() || t("assistants.create")) : [];
  return (
    <div data-testid="starter-preview" className="flex flex-col gap-2 rounded-lg border border-border p-3">
      <div>
        <div className="text-sm font-medium">{t("assistants.suggestions")}</div>
        <p className="text-xs text-muted-foreground">{t("assistants.suggestionsHint")}</p>
      </div>
      {systemPrompt.trim() ? (
        prompts.map((prompt) => (
          <div key={prompt} data-testid="starter-prompt" dir="auto" className="rounded-md bg-muted px-3 py-2 text-sm">
            {prompt}
          </div>
        ))
      ) : (
        <p className="text-sm text-muted-foreground">{t("assistants.suggestionsEmpty")}</p>
      )}
    </div>
  );
}

function ModelSelect({ value, onChange }: { value: string | null; onChange: (key: string | null) => void }) {
  const { t } = useTranslation();
  const installed = useAppStore((s) => s.installed);
  const modelLabel = useModelLabel();
  return (
    <Select data-testid="assistant-model" value={value ?? ""} onChange={(e) => onChange(e.target.value || null)}>
      <option value="">{t("assistants.defaultModel")}</option>
      {installed
        .filter((m) => m.kind === "chat")
        .map((m) => (
          <option key={m.key} value={m.key}>
            {modelLabel(m)}
          </option>
        ))}
    </Select>
  );
}

function Fields({
  form,
  set,
  maxTokensText,
  setMaxTokensText,
}: {
  form: AssistantDraft;
  set: (change: Partial<AssistantDraft>) => void;
  maxTokensText: string;
  setMaxTokensText: (text: string) => void;
}) {
  const { t } = useTranslation();
  return (
    <>
      <div className="grid grid-cols-[80px_1fr] gap-3">
        <Field label={t("assistants.avatar")}>
          <Input
            data-testid="assistant-avatar"
            value={form.avatar}
            maxLength={4}
            onChange={(e) => set({ avatar: e.target.value })}
            className="text-center text-xl"
          />
        </Field>
        <Field label={t("assistants.name")}>
          <Input data-testid="assistant-name" dir="auto" value={form.name} onChange={(e) => set({ name: e.target.value })} />
        </Field>
      </div>
      <Field label={t("assistants.description")}>
        <Input dir="auto" value={form.description} onChange={(e) => set({ description: e.target.value })} />
      </Field>
      <Field label={t("assistants.systemPrompt")} hint={t("assistants.systemPromptHint")}>
        <Textarea
          data-testid="assistant-prompt"
          rows={6}
          dir="auto"
          value={form.systemPrompt}
          onChange={(e) => set({ systemPrompt: e.target.value })}
        />
      </Field>
      {form.isPreset ? null : <SuggestionPreview systemPrompt={form.systemPrompt} name={form.name} />}
      <div className="grid grid-cols-3 gap-3">
        <Field label={t("assistants.model")}>
          <ModelSelect value={form.modelId} onChange={(modelId) => set({ modelId })} />
        </Field>
        <Field label={t("assistants.temperature", { value: form.temperature.toFixed(1) })}>
          <input
            type="range"
            data-testid="assistant-temperature"
            min={0}
            max={1.5}
            step={0.1}
            value={form.temperature}
            onChange={(e) => set({ temperature: Number(e.target.value) })}
            className="mt-2 accent-[var(--color-primary)]"
          />
        </Field>
        <Field label={t("assistants.maxTokens")}>
          <Input
            type="number"
            data-testid="assistant-max-tokens"
            min={64}
            max={8192}
            step={64}
            value={maxTokensText}
            onChange={(e) => setMaxTokensText(e.target.value)}
          />
        </Field>
      </div>
    </>
  );
}

/** The dialog in which an assistant is created or edited. */
export function AssistantEditor({
  initial,
  onClose,
  onSave,
}: {
  initial: AssistantDraft | null;
  onClose: () => void;
  onSave: (record: AssistantDraft) => Promise<Assistant>;
}) {
  const { t } = useTranslation();
  const opened = initial ?? emptyAssistant;
  const [form, setForm] = useState<AssistantDraft>(() => ({ ...opened }));
  const [maxTokensText, setMaxTokensText] = useState(() => String(opened.maxTokens));
  const [saving, setSaving] = useState(false);
  const set = (change: Partial<AssistantDraft>) => setForm((f) => ({ ...f, ...change }));

  const save = async () => {
    setSaving(true);
    try {
      const stored = await onSave({
        ...form,
        name: form.name.trim(),
        maxTokens: maxTokensValue(maxTokensText, opened.maxTokens),
      });
      setForm(stored);
      setMaxTokensText(String(stored.maxTokens));
      if (opened.id) onClose();
    } catch {
      // The dialog stays as it was; the page has shown the failure.
    } finally {
      setSaving(false);
    }
  };

  return (
    <Modal open={initial !== null} onClose={onClose} title={opened.id ? t("assistants.edit") : t("assistants.create")} className="max-w-[42rem]">
      <div data-testid="assistant-editor" className="flex flex-col gap-4">
        <Fields form={form} set={set} maxTokensText={maxTokensText} setMaxTokensText={setMaxTokensText} />
        <div className="flex items-center justify-between gap-3 rounded-lg border border-border p-3">
          <div>
            <div className="text-sm font-medium">{t("assistants.useKnowledge")}</div>
            <p className="text-xs text-muted-foreground">{t("assistants.useKnowledgeHint")}</p>
          </div>
          <Switch
            aria-label={t("assistants.useKnowledge")}
            checked={form.useKnowledge}
            onChange={(useKnowledge) => set({ useKnowledge })}
          />
        </div>
        {form.useKnowledge ? (
          form.id ? (
            <KnowledgePanel assistantId={form.id} />
          ) : (
            <p data-testid="save-first" className="text-sm text-muted-foreground">
              {t("assistants.saveFirst")}
            </p>
          )
        ) : null}
        <div className="rounded-lg border border-dashed border-border p-3 text-center text-sm text-muted-foreground">
          {t("assistants.toolsSoon")}
        </div>
        <div className="flex justify-end gap-2">
          <Button variant="outline" onClick={onClose}>
            {t("common.close")}
          </Button>
          <Button data-testid="assistant-save" disabled={saving || form.name.trim() === ""} onClick={() => void save()}>
            {t("common.save")}
          </Button>
        </div>
      </div>
    </Modal>
  );
}
