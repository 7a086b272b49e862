import { useCallback, useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { lookup } from "../../i18n";
import { api } from "../../api/commands";
import { normalizeError } from "../../api/errors";
import type { PrivacyStatus } from "../../api/types";
import { Button } from "../../components/ui/button";
import { Card, Progress } from "../../components/ui/display";
import { Field, Input } from "../../components/ui/input";
import { formatBytes } from "../../lib/format";
import { useAppStore } from "../../store/app-store";
import { useBackupActions, type BackupProgress } from "./privacy-actions";

/** What `get_privacy_status` answers in a build that has no privacy
 * commands yet: the section then stays away. */
export const PRIVACY_MISSING = "Command get_privacy_status not found";

const STORAGE_LABELS: Record<string, "settings.storageWindows" | "settings.storageDevelopment" | "settings.storageTest"> = {
  "windows-app-data": "settings.storageWindows",
  "development-profile": "settings.storageDevelopment",
  "test-profile": "settings.storageTest",
};

const DISCLOSURES = [
  "settings.disclosureLocal",
  "settings.disclosureSearch",
  "settings.disclosureModels",
  "settings.disclosureEncryption",
  "settings.disclosureOriginals",
  "settings.disclosureLimits",
] as const;

/** The privacy status, reloaded on demand; none before it arrives or after a
 * failure. `missing` is set when the running build has no privacy commands. */
function usePrivacyStatus() {
  const [status, setStatus] = useState<PrivacyStatus | null>(null);
  const [missing, setMissing] = useState(false);
  const reload = useCallback(() => {
    api.getPrivacyStatus().then(
      (answer) => setStatus(answer),
      (failure: unknown) => {
        setStatus(null);
        if (normalizeError(failure).message === PRIVACY_MISSING) setMissing(true);
      },
    );
  }, []);
  useEffect(reload, [reload]);
  return { status, missing, reload };
}

function PrivacyLines({ status }: { status: PrivacyStatus | null }) {
  const { t, i18n } = useTranslation();
  const language = i18n.language;
  const label = status ? STORAGE_LABELS[status.storageLabel] : undefined;
  const last = status?.lastBackupAt ? Number(status.lastBackupAt) : null;
  return (
    <div className="flex flex-col gap-1 text-sm">
      <p data-testid="privacy-encryption">{t(status?.databaseEncrypted ? "settings.encryptionOn" : "settings.encryptionOff")}</p>
      <p data-testid="privacy-storage">
        {t("settings.storage")}: {t(label ?? "settings.storage")}
      </p>
      {status ? <p>{t("settings.dataSize", { size: formatBytes(status.appDataBytes, language) })}</p> : null}
      <p data-testid="privacy-last-backup">
        {last !== null && Number.isFinite(last)
          ? t("settings.backupLast", { when: new Date(last).toLocaleString(language) })
          : t("settings.backupNone")}
      </p>
    </div>
  );
}

function ProgressLine({ progress }: { progress: BackupProgress | null }) {
  if (!progress) return null;
  const percent = progress.total > 0 ? (progress.done / progress.total) * 100 : 0;
  return (
    <div data-testid="backup-progress" className="flex items-center gap-3 text-xs text-muted-foreground">
      {/* A stage the tables do not name shows the bar alone. */}
      <span data-testid="backup-stage">{String(lookup(`settings.backupStages.${progress.stage}`, { defaultValue: "" }))}</span>
      <Progress value={percent} className="max-w-xs" />
    </div>
  );
}

/** Restore waits while a reply streams or a model downloads. */
function useRestoreBlocked(): boolean {
  const streaming = useAppStore((s) => s.streaming !== null);
  const downloading = useAppStore((s) =>
    Object.values(s.downloads).some((d) => d.stage === "downloading" || d.stage === "verifying"),
  );
  return streaming || downloading;
}

/** Where the data lives, encrypted backups, restore, and deletion. */
export function PrivacySection() {
  const { t } = useTranslation();
  const { status, missing, reload } = usePrivacyStatus();
  const blocked = useRestoreBlocked();
  const actions = useBackupActions(reload);
  if (missing) return null;
  const { form, working } = actions;
  return (
    <Card data-testid="privacy-section" className="flex flex-col gap-4 p-4">
      <h2 className="text-base font-semibold">{t("settings.privacy")}</h2>
      <PrivacyLines status={status} />
      <Field label={t("settings.backupPassword")}>
        <Input
          type="password"
          autoComplete="off"
          data-testid="backup-password"
          value={form.password}
          onChange={(e) => actions.setForm({ password: e.target.value })}
        />
      </Field>
      <div className="flex flex-wrap gap-2">
        <Button variant="outline" data-testid="backup-create" disabled={working} onClick={() => void actions.createBackup()}>
          {t("settings.backupCreate")}
        </Button>
        <Button
          variant="outline"
          data-testid="restore-pick"
          disabled={working || blocked}
          onClick={() => void actions.restore()}
        >
          {t("settings.restorePick")}
        </Button>
      </div>
      <label className="flex items-center gap-2 text-sm">
        <input
          type="checkbox"
          data-testid="restore-confirm"
          checked={form.confirmReplace}
          onChange={(e) => actions.setForm({ confirmReplace: e.target.checked })}
        />
        {t("settings.restoreConfirm")}
      </label>
      <ProgressLine progress={actions.progress} />
      <div className="flex flex-col gap-1">
        {DISCLOSURES.map((key) => (
          <p key={key} className="text-xs text-muted-foreground">
            {t(key)}
          </p>
        ))}
      </div>
      <Field label={t("settings.deleteAll")} hint={t("settings.deleteHint")}>
        <Input
          autoComplete="off"
          data-testid="delete-confirm"
          value={form.deleteText}
          onChange={(e) => actions.setForm({ deleteText: e.target.value })}
        />
      </Field>
      <Button
        variant="outline"
        data-testid="delete-all"
        className="self-start"
        disabled={working}
        onClick={() => void actions.deleteAll()}
      >
        {t("settings.deleteAll")}
      </Button>
    </Card>
  );
}
