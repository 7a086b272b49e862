import { useState } from "react";
import { useTranslation } from "react-i18next";
import { Check, Download, Trash, X } from "lucide-react";
import { useShallow } from "zustand/react/shallow";
import { modelKey } from "../../api/commands";
import type { CatalogModel, MemoryAssessment, ModelAssessment, ModelFile } from "../../api/types";
import { Button } from "../../components/ui/button";
import { confirmAction } from "../../components/ui/confirm";
import { Badge, Card } from "../../components/ui/display";
import { Select } from "../../components/ui/input";
import { errorFromLine, failureText } from "../../api/errors";
import { IsolatedText } from "../../components/ui/isolated-text";
import { isolate } from "../../lib/direction";
import { formatBytes, modelName } from "../../lib/format";
import { useAppStore } from "../../store/app-store";
import { toastFailure } from "../../lib/run-action";
import { DownloadProgress } from "./download-progress";

/** A file fits when it needs at most this much more than the machine has:
 * a machine sold as 8 GB reports a little less. */
export const FIT_MARGIN_GB = 0.25;
const GIB = 1024 ** 3;

/** Total memory in GiB, 0 without a hardware record. */
export function totalGib(totalRamBytes: number | undefined): number {
  return totalRamBytes ? totalRamBytes / GIB : 0;
}

/** The heaviest file that fits, or the lightest when none does. */
export function defaultFile(files: ModelFile[], gib: number): ModelFile | undefined {
  return files.find((f) => f.minRamGb <= gib + FIT_MARGIN_GB) ?? files[files.length - 1];
}

type MemoryKey =
  | "models.deviceGuidance"
  | "models.memoryNoEstimate"
  | "models.memoryEstimate"
  | "models.contextNote"
  | "models.contextNoteModel"
  | "models.memoryBlocked"
  | "models.memoryTight"
  | "models.memorySmoke"
  | "models.memoryUnknown"
  | "models.lighterInstalled"
  | "models.lighterMissing";

interface MemoryLine {
  key: MemoryKey;
  amber?: boolean;
  values?: Record<string, string | number>;
}

/** The memory verdict's lines, in their fixed order, each under its own
 * condition. */
export function memoryLines(a: MemoryAssessment, minRamGb: number, language: string): MemoryLine[] {
  const blocked = a.blocksActivation;
  const lines: MemoryLine[] = [{ key: "models.deviceGuidance", values: { gb: minRamGb } }];
  if (a.estimateBytes === null || a.estimateBytes === undefined) lines.push({ key: "models.memoryNoEstimate" });
  else lines.push({ key: "models.memoryEstimate", values: { size: formatBytes(a.estimateBytes, language) } });
  if (a.contextLimited) {
    // Say which limit applies: the model's own context length, or memory.
    const key = a.contextLimit === "model" ? "models.contextNoteModel" : "models.contextNote";
    lines.push({ key, values: { count: a.launchContext } });
  }
  if (blocked) lines.push({ key: "models.memoryBlocked", amber: true });
  if (!blocked && (a.reason === "tight_available" || a.reason === "memory_pressure")) {
    lines.push({ key: "models.memoryTight", amber: true });
  }
  if (!blocked && a.reason === "short_smoke_not_a_ceiling") lines.push({ key: "models.memorySmoke", amber: true });
  if (a.outcome === "UNKNOWN") lines.push({ key: "models.memoryUnknown", amber: true });
  if (a.alternativeQuant) {
    const key = a.alternativeInstalled ? "models.lighterInstalled" : "models.lighterMissing";
    lines.push({ key, values: { quant: a.alternativeQuant } });
  }
  return lines;
}

function FileChoice({
  files,
  chosen,
  onChoose,
}: {
  files: ModelFile[];
  chosen: ModelFile;
  onChoose: (quant: string) => void;
}) {
  const { t, i18n } = useTranslation();
  const label = (f: ModelFile) => `${isolate(f.quant)} · ${isolate(formatBytes(f.sizeBytes, i18n.language))}`;
  return (
    <div className="flex flex-wrap items-center gap-2 text-xs text-muted-foreground">
      {files.length > 1 ? (
        <Select
          data-testid="model-quant"
          value={chosen.quant}
          onChange={(e) => onChoose(e.target.value)}
          className="h-8 w-auto text-xs"
        >
          {files.map((f) => (
            <option key={f.quant} value={f.quant}>
              {label(f)}
            </option>
          ))}
        </Select>
      ) : (
        <span>{label(chosen)}</span>
      )}
      <span>{t("models.minRam", { gb: chosen.minRamGb })}</span>
    </div>
  );
}

function useCardState(model: CatalogModel, assessments: ModelAssessment[]) {
  const { hardware, installed, settings, downloads } = useAppStore(
    useShallow((s) => ({ hardware: s.hardware, installed: s.installed, settings: s.settings, downloads: s.downloads })),
  );
  const gib = totalGib(hardware?.totalRamBytes);
  // The first choice stays: later hardware changes do not move it.
  const [quant, setQuant] = useState(() => defaultFile(model.files, gib)?.quant ?? "");
  const file = model.files.find((f) => f.quant === quant) ?? model.files[0];
  const key = modelKey(model.id, file?.quant ?? "");
  const setting = model.kind === "chat" ? "activeModel" : "embeddingModel";
  const preflight = assessments.find((a) => a.modelId === model.id && a.quant === file?.quant)?.preflight;
  return {
    file,
    key,
    setQuant,
    setting,
    installed: installed.some((m) => m.key === key),
    inUse: settings[setting] === key,
    download: downloads[key],
    tooBig: file !== undefined && file.minRamGb > gib + FIT_MARGIN_GB,
    preflight,
    blocked: preflight?.blocksActivation === true,
  };
}

function CardActions({ model, card }: { model: CatalogModel; card: ReturnType<typeof useCardState> }) {
  const { t, i18n } = useTranslation();
  const store = useAppStore.getState;
  const remove = async () => {
    if (!(await confirmAction(t("models.confirmDelete", { name: modelName(model, i18n.language) })))) return;
    await store().deleteModel(card.key).catch(toastFailure);
  };
  const download = async () => {
    if (await store().startDownload(model.id, card.file.quant)) {
      store().showToast(t("models.downloaded", { name: modelName(model, i18n.language) }));
    }
  };
  if (card.installed) {
    return (
      <>
        {card.inUse ? null : (
          <Button
            size="sm"
            data-testid="model-use"
            disabled={card.blocked}
            onClick={() => void store().updateSetting(card.setting, card.key).catch(toastFailure)}
          >
            <Check className="size-3.5" />
            {t("models.use")}
          </Button>
        )}
        <Button size="sm" variant="outline" data-testid="model-delete" onClick={() => void remove()}>
          <Trash className="size-3.5" />
          {t("common.delete")}
        </Button>
      </>
    );
  }
  if (card.download && card.download.stage !== "error") {
    return (
      <Button
        size="sm"
        variant="outline"
        data-testid="model-cancel"
        onClick={() => void store().cancelDownload(card.key).catch(() => {})}
      >
        <X className="size-3.5" />
        {t("common.cancel")}
      </Button>
    );
  }
  return (
    <Button size="sm" data-testid="model-download" onClick={() => void download()}>
      <Download className="size-3.5" />
      {card.download?.stage === "error" ? t("models.retry") : t("models.download")}
    </Button>
  );
}

/** One catalog model: its files, the memory verdict for the chosen one, its
 * download and what can be done with it. */
export function ModelCard({ model, assessments }: { model: CatalogModel; assessments: ModelAssessment[] }) {
  const { t, i18n } = useTranslation();
  const card = useCardState(model, assessments);
  const arabic = i18n.language === "ar";
  if (!card.file) return null;
  return (
    <Card data-testid="model-card" data-model={model.id} data-key={card.key} className="flex flex-col gap-2">
      <div className="flex flex-wrap items-center gap-2">
        <h3 className="font-semibold">{modelName(model, i18n.language)}</h3>
        {model.status === "default" ? <Badge tone="primary">{t("models.recommended")}</Badge> : null}
        {model.status === "experimental" ? <Badge tone="warning">{t("models.experimental")}</Badge> : null}
        {card.inUse ? (
          <Badge tone="primary" data-testid="model-active">
            {t("models.active")}
          </Badge>
        ) : null}
      </div>
      <div dir="ltr" className="text-xs text-muted-foreground [text-align:match-parent]">
        {`${model.name} · ${model.paramsB}B · ${model.license}`}
      </div>
      <p className="text-sm text-muted-foreground">
        {arabic && model.descriptionAr ? model.descriptionAr : model.description}
      </p>
      <FileChoice files={model.files} chosen={card.file} onChoose={card.setQuant} />
      {card.tooBig ? <p className="text-xs text-amber-600">{t("models.tooBig")}</p> : null}
      {card.preflight ? (
        <div className="flex flex-col gap-0.5 text-xs text-muted-foreground">
          {memoryLines(card.preflight, card.file.minRamGb, i18n.language).map((line) => (
            <p key={line.key} data-testid="memory-note" data-key={line.key} className={line.amber ? "text-amber-600" : undefined}>
              {t(line.key, line.values)}
            </p>
          ))}
        </div>
      ) : null}
      <DownloadProgress modelKeyStr={card.key} />
      {card.download?.stage === "error" ? (
        <div data-testid="download-error" className="text-xs text-danger">
          <p>{failureText(errorFromLine(card.download.error ?? "")).text}</p>
          <IsolatedText truncate title={card.download.error} className="opacity-70" text={card.download.error ?? ""} />
        </div>
      ) : null}
      <div className="mt-auto flex flex-wrap gap-2 pt-1">
        <CardActions model={model} card={card} />
      </div>
    </Card>
  );
}
