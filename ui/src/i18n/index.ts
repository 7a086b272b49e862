// The text service: both tables are bundled (nothing is fetched), Arabic is
// the starting and the fallback language, and `setLanguage` also sets the
// page's `lang` and `dir`.
import i18n from "i18next";
import { initReactI18next } from "react-i18next";
import ar from "./ar.json";
import en from "./en.json";

declare module "i18next" {
  interface CustomTypeOptions {
    defaultNS: "translation";
    resources: { translation: typeof ar };
  }
}

export const rtlLanguages = ["ar"];

void i18n.use(initReactI18next).init({
  resources: { ar: { translation: ar }, en: { translation: en } },
  lng: "ar",
  fallbackLng: "ar",
  interpolation: { escapeValue: false },
  returnNull: false,
  initAsync: false,
});

/** Switches the texts to `language` and sets the page's language and
 * direction (right to left for Arabic, left to right otherwise). */
export function setLanguage(language: string): void {
  void i18n.changeLanguage(language);
  const root = document.documentElement;
  root.lang = language;
  root.dir = rtlLanguages.includes(language) ? "rtl" : "ltr";
}

/** The interface language as the text service reports it. */
export function currentLanguage(): string {
  return i18n.language || "ar";
}

export default i18n;

/** Looks up a key formed at run time (an error code, a stage, a preset id). */
export function lookup(key: string, options?: Record<string, unknown>): unknown {
  return (i18n.t as unknown as (k: string, o?: Record<string, unknown>) => unknown)(key, options);
}

/** The text for an error record's code, or the generic text for a code the
 * tables do not know. */
export function errorText(code: string): string {
  return String(lookup(`errors.${code}`, { defaultValue: lookup("errors.generic") }));
}
