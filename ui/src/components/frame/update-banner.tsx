import { useEffect } from "react";
import { useTranslation } from "react-i18next";
import { useUpdaterStore } from "../../store/updater-store";
import { Button } from "../ui/button";
import { Progress, Spinner } from "../ui/display";

/** The download's progress: a bar at the percentage, or a spinner while the
 * download has announced no total size. */
export function UpdateProgress({ progress }: { progress: number | null }) {
  return progress === null ? <Spinner /> : <Progress value={progress} className="max-w-xs" />;
}

/** The strip atop the main column that offers a found update; it checks once,
 * silently, each time the frame is shown. */
export function UpdateBanner() {
  const { t } = useTranslation();
  const status = useUpdaterStore((s) => s.status);
  const version = useUpdaterStore((s) => s.version);
  const notes = useUpdaterStore((s) => s.notes);
  const progress = useUpdaterStore((s) => s.progress);

  useEffect(() => {
    void useUpdaterStore.getState().check(true);
  }, []);

  if (status !== "available" && status !== "downloading") return null;
  const downloading = status === "downloading";
  return (
    <div data-testid="update-banner" className="flex flex-col gap-1 border-b border-border bg-accent px-4 py-2 text-sm">
      <div className="flex items-center gap-3">
        <span className="font-medium">
          {downloading ? t("settings.updateDownloading") : t("settings.updateAvailable", { version })}
        </span>
        {downloading ? <UpdateProgress progress={progress} /> : null}
        {!downloading ? (
          <Button size="sm" className="ms-auto" onClick={() => void useUpdaterStore.getState().install()}>
            {t("settings.updateInstall")}
          </Button>
        ) : null}
      </div>
      {!downloading && notes ? (
        <p dir="auto" className="whitespace-pre-wrap text-xs text-muted-foreground">
          {notes}
        </p>
      ) : null}
    </div>
  );
}
