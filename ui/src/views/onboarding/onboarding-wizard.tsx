import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { useShallow } from "zustand/react/shallow";
import { api, modelKey } from "../../api/commands";
import type { Recommendation } from "../../api/types";
import { Button } from "../../components/ui/button";
import { Logo } from "../../components/ui/logo";
import { runAction } from "../../lib/run-action";
import { useAppStore } from "../../store/app-store";
import { DoneStep, DownloadStep, HardwareStep, useEngineBackend, WelcomeStep } from "./onboarding-steps";

type Step = "welcome" | "hardware" | "download" | "done";

/** The first-run guide: welcome, a look at the device with a recommended
 * model, its download, and the way into the first chat. */
export function OnboardingWizard() {
  const { t } = useTranslation();
  const { language, catalog, installed } = useAppStore(
    useShallow((s) => ({ language: s.settings.language, catalog: s.catalog, installed: s.installed })),
  );
  const [step, setStep] = useState<Step>("welcome");
  const [recommendation, setRecommendation] = useState<Recommendation | null>(null);
  const [withSearch, setWithSearch] = useState(true);
  const [downloadError, setDownloadError] = useState<string | null>(null);
  // Bumped when the user leaves the download step, so a download action that
  // is still waiting does not move the wizard on afterwards.
  const attempt = useRef(0);
  const backend = useEngineBackend(step === "hardware");

  const store = useAppStore.getState;
  const recModel = catalog?.models.find((m) => m.id === recommendation?.modelId);
  const recKey = recommendation ? modelKey(recommendation.modelId, recommendation.quant) : "";
  const searchModel = catalog?.models.find((m) => m.id === catalog.defaultEmbeddingModel);
  const searchFile = searchModel?.files[0];
  const searchKey = searchModel && searchFile ? modelKey(searchModel.id, searchFile.quant) : "";
  const recInstalled = installed.some((m) => m.key === recKey);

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
  // On failure the guide stays, with the reason in a toast, and the user can
  // try again.
  const finish = () =>
    void runAction(
      (async () => {
        await store().updateSetting("onboarded", "true");
        await store().newConversation();
      })(),
    );
  const toggleLanguage = () => void runAction(store().updateSetting("language", language === "en" ? "ar" : "en"));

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
        {step === "welcome" ? <WelcomeStep onStart={() => setStep("hardware")} /> : null}
        {step === "hardware" ? (
          <HardwareStep
            backend={backend}
            recommendation={recommendation}
            recModel={recModel}
            recInstalled={recInstalled}
            searchFile={searchFile}
            withSearch={withSearch}
            onWithSearch={setWithSearch}
            onDownload={() => void runDownload()}
            onSkip={finish}
          />
        ) : null}
        {step === "download" ? (
          <DownloadStep
            recKey={recKey}
            recModel={recModel}
            recInstalled={recInstalled}
            search={withSearch && searchModel ? { model: searchModel, key: searchKey } : null}
            error={downloadError}
            onRetry={() => void runDownload()}
            onBack={leaveDownload}
            onCancel={() => void cancel()}
          />
        ) : null}
        {step === "done" ? <DoneStep onFinish={finish} /> : null}
      </div>
    </div>
  );
}
