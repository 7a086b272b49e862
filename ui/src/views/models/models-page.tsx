import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { Cpu, FileUp, HardDrive, Power, RefreshCw, Trash, Zap } from "lucide-react";
import { useShallow } from "zustand/react/shallow";
import { api } from "../../api/commands";
import { normalizeError } from "../../api/errors";
import type { EngineStatus, HardwareInfo, InstalledModel, ModelAssessment } from "../../api/types";
import { Button } from "../../components/ui/button";
import { confirmAction } from "../../components/ui/confirm";
import { Badge, Card, Spinner, Tile } from "../../components/ui/display";
import { Tooltip } from "../../components/ui/tooltip";
import { TooltipButton } from "../../components/ui/tooltip-button";
import { backendLabelKey, formatBytes, importedModelName } from "../../lib/format";
import { cn } from "../../lib/utils";
import { openFileDialog } from "../../shell";
import { useModelLabel } from "../../lib/use-model-label";
import { useAppStore } from "../../store/app-store";
import { toastFailure } from "../../lib/run-action";
import { ModelCard } from "./model-card";

/** How often the engine's state is asked for while the view is shown. */
export const ENGINE_POLL_MS = 3000;

const store = useAppStore.getState;

/** The memory verdicts, asked for again when memory, the installed models or
 * the context size change; an empty list when the call fails. */
function useAssessments(): ModelAssessment[] {
  const { available, total, installedCount, contextSize } = useAppStore(
    useShallow((s) => ({
      available: s.hardware?.availableRamBytes,
      total: s.hardware?.totalRamBytes,
      installedCount: s.installed.length,
      contextSize: s.settings.contextSize,
    })),
  );
  const [assessments, setAssessments] = useState<ModelAssessment[]>([]);
  useEffect(() => {
    let current = true;
    api.getMemoryAssessments().then(
      (list) => current && setAssessments(list),
      () => current && setAssessments([]),
    );
    return () => {
      current = false;
    };
  }, [available, total, installedCount, contextSize]);
  return assessments;
}

/** The engine's state, asked for now and every few seconds while mounted,
 * and at once when the installed models change (a deleted model's server is
 * stopped with it); a failed poll keeps the previous answer. */
function useEngineStatus() {
  const [status, setStatus] = useState<EngineStatus | null>(null);
  const installed = useAppStore((s) => s.installed);
  useEffect(() => {
    let current = true;
    const poll = () =>
      api.getEngineStatus().then(
        (answer) => current && setStatus(answer),
        () => {},
      );
    void poll();
    const timer = setInterval(() => void poll(), ENGINE_POLL_MS);
    return () => {
      current = false;
      clearInterval(timer);
    };
  }, [installed]);
  return [status, setStatus] as const;
}

function GpuOffer({ setStatus, trusted }: { setStatus: (status: EngineStatus) => void; trusted: boolean }) {
  const { t } = useTranslation();
  const [installing, setInstalling] = useState(false);
  const install = async () => {
    setInstalling(true);
    try {
      setStatus(await api.installGpuEngine());
      store().showToast(t("models.gpuInstalled"));
    } catch (failure) {
      const unavailable = normalizeError(failure).code === "gpu_unavailable";
      store().showToast(t(unavailable ? "models.gpuUnavailable" : "models.gpuInstallFailed"));
    } finally {
      setInstalling(false);
    }
  };
  return (
    <div className="mt-1 flex flex-wrap items-center gap-2">
      {/* Without a trusted digest for this computer's archive an install
          can never complete: the offer stays, disabled, with the reason. */}
      <p data-testid="gpu-offer-note" className="text-xs text-muted-foreground">
        {t(trusted ? "models.gpuOptional" : "models.gpuNoDigest")}
      </p>
      <Button
        size="sm"
        variant="outline"
        data-testid="install-gpu"
        disabled={installing || !trusted}
        onClick={() => void install()}
      >
        {t("models.installGpu")}
      </Button>
    </div>
  );
}

function HardwareCard({
  hardware,
  status,
  setStatus,
}: {
  hardware: HardwareInfo;
  status: EngineStatus | null;
  setStatus: (status: EngineStatus) => void;
}) {
  const { t, i18n } = useTranslation();
  const modelLabel = useModelLabel();
  const installed = useAppStore((s) => s.installed);
  const backend = status?.ready ? status.backend : (hardware.engineBackend ?? "cpu");
  const backendLabel = t(backendLabelKey(backend));
  const gpuOffered =
    status?.ready === true &&
    status.backend === "cpu" &&
    (hardware.engineBackend === "vulkan" || hardware.engineBackend === "metal");
  const graphics =
    status !== null && !status.ready
      ? t("onboarding.preparingEngine")
      : backend === "cpu"
        ? t("models.engineCpu")
        : t("models.engineGpu", { name: hardware.gpuName || backendLabel, backend: backendLabel });
  const chat = status?.available ? status.chat : null;
  const running = chat ? installed.find((m) => m.key === chat.modelKey) : undefined;
  // Until the first answer the engine's state is unknown, not missing: the
  // tile stays empty rather than flash "not installed" each time the view opens.
  const engine =
    status === null
      ? ""
      : !status.available
        ? t("models.engineMissing")
        : chat
          ? t("models.engineRunning", { model: running ? modelLabel(running) : chat.modelKey })
          : t("models.engineIdle");
  const unload = () =>
    api.stopEngine().then(() => status && setStatus({ ...status, chat: null, embedding: null }), toastFailure);
  const cpuLine = `${t("models.cores", { count: hardware.physicalCores })} · ${hardware.cpuBrand}`;
  return (
    <Card data-testid="hardware-card" className="grid gap-2 md:grid-cols-2">
      <Tile icon={HardDrive} label={t("models.ram")}>
        <div className="text-sm font-medium">{formatBytes(hardware.totalRamBytes, i18n.language)}</div>
      </Tile>
      <Tile icon={Cpu} label={t("models.cpu")}>
        <div dir="ltr" title={hardware.cpuBrand} className="truncate text-sm font-medium [text-align:match-parent]">
          {cpuLine}
        </div>
      </Tile>
      <Tile icon={Zap} label={t("models.gpu")}>
        <div data-testid="graphics-value" className="text-sm font-medium">
          {graphics}
        </div>
        {gpuOffered ? <GpuOffer setStatus={setStatus} trusted={hardware.gpuArchiveTrusted !== false} /> : null}
      </Tile>
      <Tile icon={Power} label={t("models.engine")} active={chat !== null}>
        <div data-testid="engine-value" aria-busy={status === null} className="min-h-5 truncate text-sm font-medium">
          {engine}
        </div>
        {chat ? (
          <Button size="sm" variant="ghost" data-testid="engine-unload" className="mt-1" onClick={() => void unload()}>
            {t("models.unload")}
          </Button>
        ) : null}
      </Tile>
    </Card>
  );
}

function ImportedModels() {
  const { t, i18n } = useTranslation();
  // The same question a catalog model's delete asks, naming the model as
  // its row does: by the name of the file it was imported from.
  const remove = async (model: InstalledModel) => {
    if (!(await confirmAction(t("models.confirmDelete", { name: importedModelName(model) })))) return;
    await store().deleteModel(model.key).catch(toastFailure);
  };
  const { installed, activeModel } = useAppStore(
    useShallow((s) => ({ installed: s.installed, activeModel: s.settings.activeModel })),
  );
  const custom = installed.filter((m) => m.custom);
  if (custom.length === 0) return null;
  return (
    <section className="flex flex-col gap-3">
      <h2 className="font-semibold">{t("models.custom")}</h2>
      <Card className="flex flex-col divide-y divide-border p-0">
        {custom.map((m) => (
          <div key={m.key} data-testid="imported-model" data-key={m.key} className="flex items-center gap-3 px-4 py-2.5 text-sm">
            <span dir="auto" className="min-w-0 flex-1 truncate [text-align:match-parent]">
              {importedModelName(m)}
            </span>
            <span className="text-xs text-muted-foreground">{formatBytes(m.sizeBytes, i18n.language)}</span>
            {activeModel === m.key ? (
              <Badge tone="primary">{t("models.active")}</Badge>
            ) : (
              <Button
                size="sm"
                variant="outline"
                data-testid="imported-use"
                onClick={() => void store().updateSetting("activeModel", m.key).catch(toastFailure)}
              >
                {t("models.use")}
              </Button>
            )}
            <TooltipButton
              label={t("common.delete")}
              variant="ghost"
              size="icon-sm"
              data-testid="imported-delete"
              onClick={() => void remove(m)}
            >
              <Trash className="size-3.5" />
            </TooltipButton>
          </div>
        ))}
      </Card>
    </section>
  );
}

/** The import button and, while a model file is being copied, a line naming
 * it. The copy runs in the store, so it stays shown as busy when the view is
 * left and entered again; while the file dialog or a copy is open the button
 * is disabled, so a second click starts no second copy. */
function ImportButton() {
  const { t } = useTranslation();
  const importing = useAppStore((s) => s.importing);
  const [choosing, setChoosing] = useState(false);
  const importFile = async () => {
    setChoosing(true);
    try {
      const chosen = await openFileDialog({ multiple: false, filters: [{ name: "GGUF", extensions: ["gguf"] }] });
      const path = Array.isArray(chosen) ? chosen[0] : chosen;
      if (!path) return;
      setChoosing(false);
      const model = await store().importModel(path);
      if (model) store().showToast(t("models.imported", { name: importedModelName(model) }));
    } catch (failure) {
      toastFailure(failure);
    } finally {
      setChoosing(false);
    }
  };
  return (
    <div className="flex flex-col items-end gap-1">
      <Button
        variant="outline"
        data-testid="model-import"
        disabled={choosing || importing !== null}
        onClick={() => void importFile()}
      >
        {importing !== null ? <Spinner className="size-4" /> : <FileUp className="size-4" />}
        {t("models.import")}
      </Button>
      {importing !== null ? (
        <p data-testid="import-progress" aria-live="polite" className="max-w-64 truncate text-xs text-muted-foreground">
          {t("models.importing", { name: importing })}
        </p>
      ) : null}
    </div>
  );
}

function Header() {
  const { t } = useTranslation();
  const lowMemory = useAppStore((s) => s.hardware?.memoryProfile === "LOW_MEMORY");
  const [refreshing, setRefreshing] = useState(false);
  const refresh = async () => {
    setRefreshing(true);
    try {
      await store().refreshModels(true);
    } catch {
      // The lists stay as they were.
    } finally {
      setRefreshing(false);
    }
  };
  return (
    <header className="flex flex-wrap items-start justify-between gap-3">
      <div>
        <h1 className="text-2xl font-bold">{t("models.title")}</h1>
        <p className="text-sm text-muted-foreground">{t("models.subtitle")}</p>
        {lowMemory ? <p className="mt-1 text-xs text-amber-600">{t("models.profileLow")}</p> : null}
      </div>
      <div className="flex items-start gap-2">
        <ImportButton />
        <Tooltip label={t("models.refresh")}>
          <Button
            variant="outline"
            size="icon"
            aria-label={t("models.refresh")}
            data-testid="models-refresh"
            disabled={refreshing}
            onClick={() => void refresh()}
          >
            <RefreshCw className={cn("size-4", refreshing && "animate-spin")} />
          </Button>
        </Tooltip>
      </div>
    </header>
  );
}

/** The models view: this computer, the engine, the catalog's chat and search
 * models, and the imported ones. */
export function ModelsPage() {
  const { t } = useTranslation();
  const { hardware, catalog } = useAppStore(useShallow((s) => ({ hardware: s.hardware, catalog: s.catalog })));
  const assessments = useAssessments();
  const [status, setStatus] = useEngineStatus();
  const models = catalog?.models ?? [];
  const grid = (kind: "chat" | "embedding") => (
    <div className="grid gap-3 md:grid-cols-2">
      {models
        .filter((m) => m.kind === kind)
        .map((m) => (
          <ModelCard key={m.id} model={m} assessments={assessments} />
        ))}
    </div>
  );
  return (
    <div data-testid="models-page" className="mx-auto flex w-full max-w-[64rem] flex-col gap-6 p-6">
      <Header />
      {hardware ? <HardwareCard hardware={hardware} status={status} setStatus={setStatus} /> : null}
      <section className="flex flex-col gap-3">
        <h2 className="font-semibold">{t("models.chatModels")}</h2>
        {grid("chat")}
      </section>
      <ImportedModels />
      <section className="flex flex-col gap-3">
        <div>
          <h2 className="font-semibold">{t("models.embeddingModels")}</h2>
          <p className="text-sm text-muted-foreground">{t("models.embeddingHint")}</p>
        </div>
        {grid("embedding")}
      </section>
    </div>
  );
}
