import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { api } from "../../api/commands";
import type { HardwareInfo, ResourceStatus } from "../../api/types";
import { Button } from "../../components/ui/button";
import { Field, Select } from "../../components/ui/input";
import { Logo } from "../../components/ui/logo";
import i18n, { lookup } from "../../i18n";
import { formatBytes } from "../../lib/format";
import { runAction } from "../../lib/run-action";
import { openUrl } from "../../shell";
import { useAppStore } from "../../store/app-store";
import { PrivacySection } from "./privacy-section";
import { SettingsCard } from "./settings-card";
import { UpdateCard } from "./update-card";

/** Where users write to; the contact card opens a message to it. */
export const SUPPORT_EMAIL = "support@rizuzavov.invalid";

export const contextSizeChoices = ["2048", "4096", "8192", "16384"];
const RAG_TOP_K_CHOICES = ["2", "3", "4", "5", "6", "8"];
// The threads select without a hardware record.
const FALLBACK_CORES = 8;

/** "0" (automatic), then 1 up to the machine's logical cores. */
export function threadChoices(hardware: HardwareInfo | null): string[] {
  const cores = hardware?.logicalCores || FALLBACK_CORES;
  return ["0", ...Array.from({ length: cores }, (_, i) => String(i + 1))];
}

/** True when the low-memory profile loads less context than the saved one. */
export function showsLowMemoryLine(hardware: HardwareInfo | null, contextSize: string | undefined): boolean {
  return hardware?.memoryProfile === "LOW_MEMORY" && Number(contextSize) > hardware.suggestedContext;
}

/** Saves one setting and confirms it with a toast. */
function save(key: string, value: string): void {
  const store = useAppStore.getState();
  void runAction(store.updateSetting(key, value).then(() => store.showToast(i18n.t("settings.saved"))));
}

function SettingSelect({ setting, options }: { setting: string; options: [string, string][] }) {
  const value = useAppStore((s) => s.settings[setting] ?? "");
  return (
    <Select data-testid={`setting-${setting}`} value={value} onChange={(e) => save(setting, e.target.value)}>
      {options.map(([option, label]) => (
        <option key={option} value={option}>
          {label}
        </option>
      ))}
    </Select>
  );
}

const same = (values: string[]): [string, string][] => values.map((v) => [v, v]);

function AppearanceCard() {
  const { t } = useTranslation();
  return (
    <SettingsCard title={t("settings.appearance")}>
      <div className="grid grid-cols-2 gap-4">
        <Field label={t("settings.language")}>
          <SettingSelect setting="language" options={[["ar", "العربية"], ["en", "English"]]} />
        </Field>
        <Field label={t("settings.theme")}>
          <SettingSelect
            setting="theme"
            options={[
              ["system", t("settings.themeSystem")],
              ["light", t("settings.themeLight")],
              ["dark", t("settings.themeDark")],
            ]}
          />
        </Field>
      </div>
    </SettingsCard>
  );
}

/** The last resource status, read again when free memory or the context
 * setting changes; none when it fails. */
function useResourceStatus(): ResourceStatus | null {
  const available = useAppStore((s) => s.hardware?.availableRamBytes);
  const contextSize = useAppStore((s) => s.settings.contextSize);
  const [status, setStatus] = useState<ResourceStatus | null>(null);
  useEffect(() => {
    let live = true;
    api.getResourceStatus().then(
      (answer) => live && setStatus(answer),
      () => live && setStatus(null),
    );
    return () => {
      live = false;
    };
  }, [available, contextSize]);
  return status;
}

function PerformanceCard() {
  const { t, i18n } = useTranslation();
  const hardware = useAppStore((s) => s.hardware);
  const contextSize = useAppStore((s) => s.settings.contextSize);
  const resources = useResourceStatus();
  const threads: [string, string][] = threadChoices(hardware).map((v) => [v, v === "0" ? t("settings.auto") : v]);
  return (
    <SettingsCard title={t("settings.performance")}>
      <div className="grid grid-cols-2 gap-4">
        <Field label={t("settings.contextSize")} hint={t("settings.contextSizeHint")}>
          <SettingSelect setting="contextSize" options={same(contextSizeChoices)} />
        </Field>
        <Field label={t("settings.threads")} hint={t("settings.threadsHint", { n: hardware?.recommendedThreads ?? "?" })}>
          <SettingSelect setting="threads" options={threads} />
        </Field>
      </div>
      {showsLowMemoryLine(hardware, contextSize) ? (
        <p data-testid="low-memory-line" className="text-sm text-amber-600">
          {t("settings.lowMemoryContext")}
        </p>
      ) : null}
      {resources ? (
        <p data-testid="memory-line" className="text-sm text-muted-foreground">
          {t("settings.memoryLine", {
            profile: String(lookup(`settings.profiles.${resources.profile}`, { defaultValue: t("settings.profiles.STANDARD") })),
            available: resources.availableRamBytes === null ? "—" : formatBytes(resources.availableRamBytes, i18n.language),
            total: formatBytes(resources.totalRamBytes, i18n.language),
          })}
        </p>
      ) : null}
      <p className="text-xs text-muted-foreground">{t("settings.restartHint")}</p>
    </SettingsCard>
  );
}

function KnowledgeCard() {
  const { t } = useTranslation();
  return (
    <SettingsCard title={t("settings.knowledge")}>
      <Field label={t("settings.ragTopK")} hint={t("settings.ragTopKHint")}>
        <div className="w-24">
          <SettingSelect setting="ragTopK" options={same(RAG_TOP_K_CHOICES)} />
        </div>
      </Field>
    </SettingsCard>
  );
}

function AdvancedCard() {
  const { t } = useTranslation();
  return (
    <SettingsCard title={t("settings.advanced")}>
      <Button
        variant="outline"
        className="self-start"
        data-testid="rerun-onboarding"
        onClick={() => void runAction(useAppStore.getState().updateSetting("onboarded", "false"))}
      >
        {t("settings.rerunOnboarding")}
      </Button>
    </SettingsCard>
  );
}

function ContactCard() {
  const { t } = useTranslation();
  return (
    <SettingsCard title={t("settings.contact")}>
      <p className="text-sm text-muted-foreground">{t("settings.contactHint")}</p>
      <button
        type="button"
        dir="ltr"
        data-testid="contact-email"
        className="self-start cursor-pointer text-sm text-primary underline"
        onClick={() => void openUrl(`mailto:${SUPPORT_EMAIL}`).catch(() => {})}
      >
        {SUPPORT_EMAIL}
      </button>
    </SettingsCard>
  );
}

/** The settings view: appearance, performance, knowledge, privacy, the guide
 * again, updates, contact, and the closing line. */
export function SettingsPage() {
  const { t } = useTranslation();
  return (
    <div className="mx-auto flex w-full max-w-[42rem] flex-col gap-4 p-6">
      <h1 className="text-xl font-semibold">{t("settings.title")}</h1>
      <AppearanceCard />
      <PerformanceCard />
      <KnowledgeCard />
      <PrivacySection />
      <AdvancedCard />
      <UpdateCard />
      <ContactCard />
      <div className="flex flex-col items-center gap-2 py-4">
        <Logo variant="mark" alt={t("app.name")} className="h-10" />
        <p className="text-xs text-muted-foreground">{t("settings.about")}</p>
      </div>
    </div>
  );
}
