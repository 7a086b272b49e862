import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { normalizeError } from "./api/errors";
import { AppShell } from "./components/frame/app-shell";
import { ErrorBoundary } from "./components/frame/error-boundary";
import { Spinner } from "./components/ui/display";
import { Logo } from "./components/ui/logo";
import { useAppStore } from "./store/app-store";
import { OnboardingWizard } from "./views/onboarding/onboarding-wizard";

/** The page's root: loading, start-up failure, the first-run guide or the
 * frame, following the store. */
export function App() {
  const { t } = useTranslation();
  const ready = useAppStore((s) => s.ready);
  const onboarded = useAppStore((s) => s.settings.onboarded);
  const [startupError, setStartupError] = useState<string | null>(null);
  // Strict mode runs mount effects twice; the store starts once.
  const started = useRef(false);

  useEffect(() => {
    if (started.current) return;
    started.current = true;
    useAppStore
      .getState()
      .init()
      .catch((failure: unknown) => setStartupError(normalizeError(failure).message));
  }, []);

  if (startupError !== null) {
    return (
      <div className="flex h-full flex-col items-center justify-center gap-3 p-6 text-center">
        <Logo variant="mark" decorative className="h-12" />
        <h1 className="text-lg font-semibold">{t("app.startupFailed")}</h1>
        <p dir="auto" className="max-w-md text-sm text-muted-foreground">
          {startupError}
        </p>
      </div>
    );
  }
  if (ready) return <ErrorBoundary>{onboarded === "true" ? <AppShell /> : <OnboardingWizard />}</ErrorBoundary>;
  return (
    <div className="flex h-full flex-col items-center justify-center gap-3">
      <Logo variant="mark" alt={t("app.name")} className="h-12" />
      <div className="flex items-center gap-2 text-sm text-muted-foreground">
        <Spinner />
        {t("app.loading")}
      </div>
    </div>
  );
}
