import { useEffect, useRef, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { CircleCheck, Cpu, Download, HardDrive, Lock, TriangleAlert, WifiOff, Zap } from "lucide-react";
import type { LucideIcon } from "lucide-react";
import { useShallow } from "zustand/react/shallow";
import { api, modelKey } from "../../api/commands";
import type { Recommendation } from "../../api/types";
import { Button } from "../../components/ui/button";
import { Card, Spinner } from "../../components/ui/display";
import { Logo } from "../../components/ui/logo";
import { formatBytes } from "../../lib/format";
import { runAction } from "../../lib/run-action";
import { useAppStore } from "../../store/app-store";
import { DownloadProgress } from "../models/download-progress";

type Step = "welcome" | "hardware" | "download" | "done";

function Tile({
  icon: Icon,
  label,
  children,
  wide,
}: {
  icon: LucideIcon;
  label: string;
  children: ReactNode;
  wide?: boolean;
}) {
  return (
    <div className={`flex items-center gap-3 rounded-lg bg-muted p-3 ${wide ? "col-span-2" : ""}`}>
      <Icon className="size-5 shrink-0 text-primary" />
      <div className="min-w-0 flex-1">
        <div className="text-xs text-muted-foreground">{label}</div>
        <div className="text-sm font-medium">{children}</div>
      </div>
    </div>
  );
}

/** The first-run guide: welcome, a look at the device with a recommended
 * model, its download, and the way into the first chat. */
export function OnboardingWizard() {
  const { t, i18n } = useTranslation();
  const { language, hardware, catalog, installed, downloads } = useAppStore(
    useShallow((s) => ({
      language: s.settings.language,
      hardware: s.hardware,
      catalog: s.catalog,
      installed: s.installed,
      downloads: s.downloads,
    })),
  );
  const [step, setStep] = useState<Step>("welcome");
  const [recommendation, setRecommendation] = useState<Recommendation | null>(null);
  const [withSearch, setWithSearch] = useState(true);
  const [downloadError, setDownloadError] = useState<string | null>(null);
  const [backend, setBackend] = useState<string | null>(null);
  // Bumped when the user leaves the download step, so a download action that
  // is still waiting does not move the wizard on afterwards.
  const attempt = useRef(0);

  const store = useAppStore.getState;
  const lang = i18n.language;
  const arabic = lang === "ar";
  const recModel = catalog?.models.find((m) => m.id === recommendation?.modelId);
  const recKey = recommendation ? modelKey(recommendation.modelId, recommendation.quant) : "";
  const searchModel = catalog?.models.find((m) => m.id === catalog.defaultEmbeddingModel);
  const searchFile = searchModel?.files[0];
  const searchKey = searchModel && searchFile ? modelKey(searchModel.id, searchFile.quant) : "";
  const recInstalled = installed.some((m) => m.key === recKey);
  const chatInstalled = installed.some((m) => m.kind === "chat");

  // The recommendation, again whenever the catalog is replaced.
  useEffect(() => {
    let current = true;
    api.getRecommendation().then(
      (answer) => current && setRecommendation(answer),
      () => current && setRecommendation(null),
    );
    return () => {
      current = false;
    };
  }, [catalog]);

  // The engine's backend, asked for each time the device step is entered.
  const hardwareBackend = hardware?.engineBackend;
  useEffect(() => {
    if (step !== "hardware") return;
    let current = true;
    api.prepareEngine().then(
      (status) => current && setBackend(status.backend),
      () => current && setBackend(hardwareBackend ?? "cpu"),
    );
    return () => {
      current = false;
    };
  }, [step, hardwareBackend]);

  const runDownload = async () => {
    if (!recommendation) return;
    const mine = ++attempt.current;
    setDownloadError(null);
    setStep("download");
    let ok = true;
    if (!store().installed.some((m) => m.key === recKey)) {
      ok = await store().startDownload(recommendation.modelId, recommendation.quant);
    }
    if (attempt.current !== mine) return;
    if (!ok) {
      setDownloadError(store().downloads[recKey]?.error ?? t("errors.generic"));
      return;
    }
    if (withSearch && searchModel && searchFile && !store().installed.some((m) => m.key === searchKey)) {
      await store().startDownload(searchModel.id, searchFile.quant);
      if (attempt.current !== mine) return;
    }
    setStep("done");
  };

  const leaveDownload = () => {
    attempt.current++;
    setStep("hardware");
  };
  const cancel = async () => {
    attempt.current++;
    await runAction(store().cancelDownload(recKey));
    await runAction(store().cancelDownload(searchKey));
    setStep("hardware");
  };
  const finish = async () => {
    // On failure the guide stays, with the reason in a toast, and the user
    // can try again.
    await runAction(
      (async () => {
        await store().updateSetting("onboarded", "true");
        await store().newConversation();
      })(),
    );
  };
  const toggleLanguage = () =>
    void runAction(store().updateSetting("language", language === "en" ? "ar" : "en"));

  const backendLabel = backend === "metal" ? t("models.backendMetal") : t("models.backendVulkan");
  const graphics =
    backend === null ? (
      <span className="flex items-center justify-between gap-2">
        {t("onboarding.preparingEngine")}
        <Spinner />
      </span>
    ) : backend === "cpu" ? (
      t("models.engineCpu")
    ) : hardware?.gpuName ? (
      t("models.engineGpu", { name: hardware.gpuName, backend: backendLabel })
    ) : (
      backendLabel
    );

  return (
    <div className="h-full overflow-y-auto bg-gradient-to-b from-accent to-background">
      <div className="mx-auto flex max-w-xl flex-col gap-4 px-4 py-8">
        <div className="flex items-center justify-between">
          <div className="flex items-center gap-2">
            <Logo variant="mark" decorative />
            <span className="font-bold">{t("app.name")}</span>
          </div>
          <Button variant="ghost" size="sm" onClick={toggleLanguage}>
            {language === "en" ? "العربية" : "English"}
          </Button>
        </div>

        {step === "welcome" ? (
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
            <Button size="lg" className="w-full" onClick={() => setStep("hardware")}>
              {t("onboarding.start")}
            </Button>
          </Card>
        ) : null}

        {step === "hardware" && hardware ? (
          <Card className="flex flex-col gap-4 p-6">
            <h2 className="text-xl font-bold">{t("onboarding.hardwareTitle")}</h2>
            <div className="grid grid-cols-2 gap-2">
              <Tile icon={HardDrive} label={t("models.ram")}>
                {formatBytes(hardware.totalRamBytes, lang)}
              </Tile>
              <Tile icon={Cpu} label={t("models.cpu")}>
                {t("models.cores", { count: hardware.physicalCores })}
              </Tile>
              <Tile icon={Zap} label={t("models.gpu")} wide>
                {graphics}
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
              <div className="rounded-lg border border-primary/40 bg-accent p-3">
                <div className="text-xs text-primary">{t("onboarding.recommended")}</div>
                <div className="font-semibold">{arabic && recModel.nameAr ? recModel.nameAr : recModel.name}</div>
                <p className="text-sm text-muted-foreground">
                  {arabic && recModel.descriptionAr ? recModel.descriptionAr : recModel.description}
                </p>
                <div className="text-xs text-muted-foreground">
                  {`${recommendation.quant} · ${formatBytes(recommendation.sizeBytes, lang)}`}
                </div>
              </div>
            ) : (
              <div className="flex items-center gap-2 text-sm text-muted-foreground">
                <Spinner />
                {t("app.loading")}
              </div>
            )}
            {searchFile ? (
              <label className="flex items-center gap-2 text-sm">
                <input
                  type="checkbox"
                  checked={withSearch}
                  onChange={(e) => setWithSearch(e.target.checked)}
                />
                {t("onboarding.withSearch", { size: formatBytes(searchFile.sizeBytes, lang) })}
              </label>
            ) : null}
            <div className="flex flex-col gap-2">
              <Button size="lg" disabled={!recommendation} onClick={() => void runDownload()}>
                <Download className="size-4" />
                {recInstalled ? t("onboarding.continue") : t("onboarding.download")}
              </Button>
              <Button size="lg" variant="ghost" onClick={() => void finish()}>
                {t("onboarding.skip")}
              </Button>
            </div>
          </Card>
        ) : null}

        {step === "download" ? (
          <Card className="flex flex-col gap-4 p-6">
            <h2 className="text-xl font-bold">{t("onboarding.downloadingTitle")}</h2>
            <p className="text-sm text-muted-foreground">{t("onboarding.downloadingText")}</p>
            <div className="flex flex-col gap-2">
              <div className="font-medium">{recModel?.name}</div>
              {recInstalled && !downloads[recKey] ? (
                <div className="flex items-center gap-2 text-sm text-primary">
                  <CircleCheck className="size-4" />
                  {t("onboarding.ready")}
                </div>
              ) : (
                <DownloadProgress modelKeyStr={recKey} />
              )}
            </div>
            {withSearch && searchModel && downloads[searchKey] ? (
              <div className="flex flex-col gap-2">
                <div className="font-medium">{arabic ? searchModel.nameAr : searchModel.name}</div>
                <DownloadProgress modelKeyStr={searchKey} />
              </div>
            ) : null}
            {downloadError !== null ? (
              <>
                <p role="alert" dir="auto" className="text-sm text-danger">
                  {downloadError}
                </p>
                <div className="flex gap-2">
                  <Button onClick={() => void runDownload()}>{t("models.retry")}</Button>
                  <Button variant="ghost" onClick={leaveDownload}>
                    {t("common.back")}
                  </Button>
                </div>
              </>
            ) : (
              <Button variant="ghost" onClick={() => void cancel()}>
                {t("common.cancel")}
              </Button>
            )}
          </Card>
        ) : null}

        {step === "done" ? (
          <Card className="flex flex-col items-center gap-4 p-6 text-center">
            <CircleCheck className="size-12 text-primary" />
            <h2 className="text-2xl font-bold">{t("onboarding.doneTitle")}</h2>
            <p className="text-muted-foreground">{t("onboarding.doneText")}</p>
            <Button size="lg" className="w-full" disabled={!chatInstalled} onClick={() => void finish()}>
              {t("onboarding.firstChat")}
            </Button>
          </Card>
        ) : null}
      </div>
    </div>
  );
}
