import { useTranslation } from "react-i18next";
import { errorText } from "../../i18n";
import { UpdateProgress } from "../../components/frame/update-banner";
import { Button } from "../../components/ui/button";
import { Spinner } from "../../components/ui/display";
import { useUpdaterStore } from "../../store/updater-store";
import { SettingsCard } from "./settings-card";

function UpdateState() {
  const { t } = useTranslation();
  const { status, version, notes, progress, error, errorKind, errorCode } = useUpdaterStore();
  // A failure with a text of its own (a build without updates) says so
  // rather than asking to check the connection.
  const ownText = errorCode === "updates_not_configured";
  if (status === "latest") return <p className="text-sm">{t("settings.updateLatest")}</p>;
  if (status === "available") {
    return (
      <div className="text-sm">
        <p>{t("settings.updateAvailable", { version })}</p>
        {notes ? (
          <p dir="auto" className="whitespace-pre-wrap text-muted-foreground">
            {notes}
          </p>
        ) : null}
      </div>
    );
  }
  if (status === "downloading") {
    return (
      <div className="flex items-center gap-3 text-sm">
        <span>{t("settings.updateDownloading")}</span>
        <UpdateProgress progress={progress} />
      </div>
    );
  }
  if (status !== "error") return null;
  return (
    <div data-testid="update-error" className="text-sm text-danger">
      <p>{ownText ? errorText(errorCode) : t(errorKind === "install" ? "settings.updateInstallError" : "settings.updateError")}</p>
      {error ? <p dir="auto">{error}</p> : null}
    </div>
  );
}

/** The installed version, what the last check found, and the buttons to
 * check again and to install. */
export function UpdateCard() {
  const { t } = useTranslation();
  const status = useUpdaterStore((s) => s.status);
  const currentVersion = useUpdaterStore((s) => s.currentVersion);
  const { check, install } = useUpdaterStore.getState();
  return (
    <SettingsCard title={t("settings.updateTitle")}>
      <p className="text-sm text-muted-foreground">{t("settings.updateHint")}</p>
      {currentVersion ? (
        <p data-testid="update-current" className="text-sm">
          {t("settings.updateCurrent", { version: currentVersion })}
        </p>
      ) : null}
      <UpdateState />
      <div className="flex flex-wrap gap-2">
        <Button
          variant="outline"
          data-testid="update-check"
          disabled={status === "checking" || status === "downloading"}
          onClick={() => void check(false)}
        >
          {status === "checking" ? (
            <>
              <Spinner className="size-3" />
              {t("settings.updateChecking")}
            </>
          ) : (
            t("settings.updateCheck")
          )}
        </Button>
        {status === "available" ? (
          <Button onClick={() => void install()}>{t("settings.updateInstall")}</Button>
        ) : null}
      </div>
    </SettingsCard>
  );
}
