import { useTranslation } from "react-i18next";
import { Progress } from "../../components/ui/display";
import { formatBytes } from "../../lib/format";
import { useAppStore } from "../../store/app-store";

/** The progress line of one model download; nothing when the key has no
 * running download. */
export function DownloadProgress({ modelKeyStr }: { modelKeyStr: string }) {
  const { t, i18n } = useTranslation();
  const entry = useAppStore((s) => s.downloads[modelKeyStr]);
  if (!entry || entry.stage === "error") return null;
  const language = i18n.language;
  const percent = entry.total > 0 ? (entry.downloaded / entry.total) * 100 : 0;
  return (
    <div data-slot="download-progress" data-testid="download-progress" className="flex flex-col gap-1">
      <Progress value={percent} />
      <div className="flex items-center justify-between gap-2 text-xs text-muted-foreground">
        <span>
          {entry.stage === "verifying"
            ? t("models.verifying")
            : `${formatBytes(entry.downloaded, language)} / ${formatBytes(entry.total, language)}`}
        </span>
        {entry.stage === "downloading" && entry.bytesPerSec > 0 ? (
          <span dir="ltr">{`${formatBytes(entry.bytesPerSec, language)}/s`}</span>
        ) : null}
      </div>
    </div>
  );
}
