// The four steps of the first-run guide. Each draws one card; the wizard
// owns the step, the recommendation and the download actions.
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { CircleCheck, Cpu, Download, HardDrive, Lock, TriangleAlert, WifiOff, Zap } from "lucide-react";
import { useShallow } from "zustand/react/shallow";
import { api } from "../../api/commands";
import type { ModelFile, CatalogModel, Recommendation } from "../../api/types";
import { Button } from "../../components/ui/button";
import { Card, Spinner, Tile } from "../../components/ui/display";
import { isolate } from "../../lib/direction";
import { backendLabelKey, formatBytes, modelName } from "../../lib/format";
import { useAppStore } from "../../store/app-store";
import { DownloadProgress } from "../models/download-progress";

export function WelcomeStep({ onStart }: { onStart: () => void }) {
  const { t } = useTranslation();
  return (
    <Card className="flex flex-col gap-4 p-6">
      <h1 className="text-2xl font-bold">{t("onboarding.welcomeTitle")}</h1>
      <p className="text-muted-foreground">{t("onboarding.welcomeText")}</p>
      <ul className="flex flex-col gap-2 text-sm">
        {(
          [
            [Lock, t("onboarding.featurePrivate")],
            [WifiOff, t("onboarding.featureOffline")],
            [Zap, t("onboarding.featureLight")],
          ] as const
        ).map(([Icon, text]) => (
          <li key={text} className="flex items-center gap-2">
            <Icon className="size-4 text-primary" />
            {text}
          </li>
        ))}
      </ul>
      <Button size="lg" className="w-full" onClick={onStart}>
        {t("onboarding.start")}
      </Button>
    </Card>
  );
}

/** The engine's backend, asked for each time the device step is entered
 * (`active` turns true); an answer that arrives after the step was left is
 * dropped. Null until the first answer. */
export function useEngineBackend(active: boolean): string | null {
  const hardwareBackend = useAppStore((s) => s.hardware?.engineBackend);
  const [backend, setBackend] = useState<string | null>(null);
  useEffect(() => {
    if (!active) return;
    let current = true;
    api.prepareEngine().then(
      (status) => current && setBackend(status.backend),
      () => current && setBackend(hardwareBackend ?? "cpu"),
    );
    return () => {
      current = false;
    };
  }, [active, hardwareBackend]);
  return backend;
}

function GraphicsText({ backend }: { backend: string | null }) {
  const { t } = useTranslation();
  const gpuName = useAppStore((s) => s.hardware?.gpuName);
  if (backend === null) {
    return (
      <span className="flex items-center justify-between gap-2">
        {t("onboarding.preparingEngine")}
        <Spinner />
      </span>
    );
  }
  if (backend === "cpu") return t("models.engineCpu");
  const backendLabel = t(backendLabelKey(backend));
  return gpuName ? t("models.engineGpu", { name: gpuName, backend: backendLabel }) : backendLabel;
}

function RecommendedModel({ recommendation, model }: { recommendation: Recommendation; model: CatalogModel }) {
  const { t, i18n } = useTranslation();
  const arabic = i18n.language === "ar";
  return (
    <div className="rounded-lg border border-primary/40 bg-accent p-3">
      <div className="text-xs text-primary">{t("onboarding.recommended")}</div>
      <div dir="auto" className="font-semibold">
        {modelName(model, arabic ? "ar" : "en")}
      </div>
      <p dir="auto" className="text-sm text-muted-foreground">
        {arabic && model.descriptionAr ? model.descriptionAr : model.description}
      </p>
      <div className="text-xs text-muted-foreground">
        {`${isolate(recommendation.quant)} · ${isolate(formatBytes(recommendation.sizeBytes, i18n.language))}`}
      </div>
    </div>
  );
}

export function HardwareStep({
  backend,
  recommendation,
  recModel,
  recInstalled,
  searchFile,
  withSearch,
  onWithSearch,
  onDownload,
  onSkip,
}: {
  backend: string | null;
  recommendation: Recommendation | null;
  recModel: CatalogModel | undefined;
  recInstalled: boolean;
  searchFile: ModelFile | undefined;
  withSearch: boolean;
  onWithSearch: (on: boolean) => void;
  onDownload: () => void;
  onSkip: () => void;
}) {
  const { t, i18n } = useTranslation();
  const hardware = useAppStore((s) => s.hardware);
  if (!hardware) return null;
  const lang = i18n.language;
  return (
    <Card className="flex flex-col gap-4 p-6">
      <h2 className="text-xl font-bold">{t("onboarding.hardwareTitle")}</h2>
      <div className="grid grid-cols-2 gap-2">
        <Tile look="prominent" icon={HardDrive} label={t("models.ram")}>
          <div className="text-sm font-medium">{formatBytes(hardware.totalRamBytes, lang)}</div>
        </Tile>
        <Tile look="prominent" icon={Cpu} label={t("models.cpu")}>
          <div className="text-sm font-medium">{t("models.cores", { count: hardware.physicalCores })}</div>
        </Tile>
        <Tile look="prominent" icon={Zap} label={t("models.gpu")} className="col-span-2">
          <div className="text-sm font-medium">
            <GraphicsText backend={backend} />
          </div>
        </Tile>
      </div>
      {recommendation?.warning === "low_ram" || recommendation?.warning === "low_memory" ? (
        <div
          role="alert"
          className="flex items-start gap-2 rounded-lg bg-amber-100 p-3 text-sm text-amber-800 dark:bg-amber-900/40 dark:text-amber-300"
        >
          <TriangleAlert className="mt-0.5 size-4 shrink-0" />
          {recommendation.warning === "low_ram" ? t("onboarding.lowRam") : t("onboarding.lowMemory")}
        </div>
      ) : null}
      {recommendation && recModel ? (
        <RecommendedModel recommendation={recommendation} model={recModel} />
      ) : (
        <div className="flex items-center gap-2 text-sm text-muted-foreground">
          <Spinner />
          {t("app.loading")}
        </div>
      )}
      {searchFile ? (
        <label className="flex items-center gap-2 text-sm">
          <input type="checkbox" checked={withSearch} onChange={(e) => onWithSearch(e.target.checked)} />
          {t("onboarding.withSearch", { size: formatBytes(searchFile.sizeBytes, lang) })}
        </label>
      ) : null}
      <div className="flex flex-col gap-2">
        <Button size="lg" disabled={!recommendation} onClick={onDownload}>
          <Download className="size-4" />
          {recInstalled ? t("onboarding.continue") : t("onboarding.download")}
        </Button>
        <Button size="lg" variant="ghost" onClick={onSkip}>
          {t("onboarding.skip")}
        </Button>
      </div>
    </Card>
  );
}

export function DownloadStep({
  recKey,
  recModel,
  recInstalled,
  search,
  error,
  onRetry,
  onBack,
  onCancel,
}: {
  recKey: string;
  recModel: CatalogModel | undefined;
  recInstalled: boolean;
  /** The search model and its key, while it is chosen and exists. */
  search: { model: CatalogModel; key: string } | null;
  error: string | null;
  onRetry: () => void;
  onBack: () => void;
  onCancel: () => void;
}) {
  const { t, i18n } = useTranslation();
  const { recEntry, searchEntry } = useAppStore(
    useShallow((s) => ({ recEntry: s.downloads[recKey], searchEntry: search ? s.downloads[search.key] : undefined })),
  );
  return (
    <Card className="flex flex-col gap-4 p-6">
      <h2 className="text-xl font-bold">{t("onboarding.downloadingTitle")}</h2>
      <p className="text-sm text-muted-foreground">{t("onboarding.downloadingText")}</p>
      <div className="flex flex-col gap-2">
        <div className="font-medium">{recModel ? modelName(recModel, i18n.language) : null}</div>
        {recInstalled && !recEntry ? (
          <div className="flex items-center gap-2 text-sm text-primary">
            <CircleCheck className="size-4" />
            {t("onboarding.ready")}
          </div>
        ) : (
          <DownloadProgress modelKeyStr={recKey} />
        )}
      </div>
      {search && searchEntry ? (
        <div className="flex flex-col gap-2">
          <div className="font-medium">{modelName(search.model, i18n.language)}</div>
          <DownloadProgress modelKeyStr={search.key} />
        </div>
      ) : null}
      {error !== null ? (
        <>
          <p role="alert" dir="auto" className="text-sm text-danger">
            {error}
          </p>
          <div className="flex gap-2">
            <Button onClick={onRetry}>{t("models.retry")}</Button>
            <Button variant="ghost" onClick={onBack}>
              {t("common.back")}
            </Button>
          </div>
        </>
      ) : (
        <Button variant="ghost" onClick={onCancel}>
          {t("common.cancel")}
        </Button>
      )}
    </Card>
  );
}

export function DoneStep({ onFinish }: { onFinish: () => void }) {
  const { t } = useTranslation();
  const chatInstalled = useAppStore((s) => s.installed.some((m) => m.kind === "chat"));
  return (
    <Card className="flex flex-col items-center gap-4 p-6 text-center">
      <CircleCheck className="size-12 text-primary" />
      <h2 className="text-2xl font-bold">{t("onboarding.doneTitle")}</h2>
      <p className="text-muted-foreground">{t("onboarding.doneText")}</p>
      <Button size="lg" className="w-full" disabled={!chatInstalled} onClick={onFinish}>
        {t("onboarding.firstChat")}
      </Button>
    </Card>
  );
}
