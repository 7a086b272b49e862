import { describe, expect, it } from "vitest";
import i18n, { errorText, setLanguage } from ".";
import errorCodes from "../api/error-codes.json";
import ar from "./ar.json";
import en from "./en.json";

type Table = { [key: string]: string | string[] | Table };

function flatten(table: Table, prefix = ""): Map<string, string | string[]> {
  const out = new Map<string, string | string[]>();
  for (const [key, value] of Object.entries(table)) {
    if (typeof value === "object" && !Array.isArray(value)) {
      for (const [k, v] of flatten(value, `${prefix}${key}.`)) out.set(k, v);
    } else {
      out.set(prefix + key, value);
    }
  }
  return out;
}

const placeholders = (value: string | string[]) =>
  [...JSON.stringify(value).matchAll(/\{\{(\w+)\}\}/g)].map((m) => m[1]).sort();

describe("text tables", () => {
  const arabic = flatten(ar as Table);
  const english = flatten(en as Table);

  it("hold the same 305 keys in the same order, with the same placeholders", () => {
    expect(arabic.size).toBe(305);
    expect([...english.keys()]).toEqual([...arabic.keys()]);
    for (const [key, value] of arabic) {
      expect({ key, placeholders: placeholders(english.get(key)!) }).toEqual({
        key,
        placeholders: placeholders(value),
      });
    }
  });

  it("have a text of their own for every error code the native side sends", () => {
    const missing = (table: Map<string, string | string[]>) =>
      errorCodes.filter((code) => typeof table.get(`errors.${code}`) !== "string" || table.get(`errors.${code}`) === "");
    expect({ ar: missing(arabic), en: missing(english) }).toEqual({ ar: [], en: [] });
  });

  it("write the shadda before the fatha where the wording is fixed", () => {
    const fixed: [string, string][] = [
      ["errors.model_unselected", "اختر نموذجاً مثبتاً من القائمة. لم يُحمَّل نموذج آخر بدلاً منه."],
      ["errors.model_missing", "النموذج المختار لم يعد مثبتاً. اختر نموذجاً مثبتاً آخر. لم يُحمَّل نموذج مختلف."],
      ["errors.session_memory", "انخفضت الذاكرة المتاحة إلى حد لا يكفي لمتابعة هذا الرد. لم يُغيَّر ملف النموذج."],
      ["models.gpuInstallFailed", "لم يُثبَّت محرّك الرسوميات. المحادثة على المعالج بقيت كما هي."],
    ];
    for (const [key, text] of fixed) expect({ key, text: arabic.get(key) }).toEqual({ key, text });
  });

  it("have their one exclamation mark in onboarding.doneTitle", () => {
    for (const table of [arabic, english]) {
      const exclaimed = [...table].filter(([, v]) => JSON.stringify(v).includes("!")).map(([k]) => k);
      expect(exclaimed).toEqual(["onboarding.doneTitle"]);
    }
  });

  it("give every preset four starter prompts", () => {
    for (const id of ["sorvi", "proofreader", "translator", "writer", "docs"]) {
      expect(arabic.get(`chat.agentSuggestions.${id}`)).toHaveLength(4);
      expect(english.get(`chat.agentSuggestions.${id}`)).toHaveLength(4);
    }
  });
});

describe("setLanguage", () => {
  it("starts in Arabic, right to left", () => {
    expect(i18n.t("app.name")).toBe("سورفي");
    expect(document.documentElement.lang).toBe("ar");
    expect(document.documentElement.dir).toBe("rtl");
  });

  it.each([
    ["en", "ltr", "Sorvi"],
    ["ar", "rtl", "سورفي"],
    ["fr", "ltr", "سورفي"],
  ])("%s sets dir %s and shows %s", (language, dir, name) => {
    setLanguage(language);
    expect(document.documentElement.lang).toBe(language);
    expect(document.documentElement.dir).toBe(dir);
    expect(i18n.t("app.name")).toBe(name);
  });

  it("puts placeholder values in as text, unescaped, the same text for any count", () => {
    setLanguage("en");
    expect(i18n.t("chat.searched", { query: "<b>&</b>" })).toBe("Searched: <b>&</b>");
    expect(i18n.t("chat.sources", { count: 1 })).toBe("Sources (1)");
    expect(i18n.t("chat.sources", { count: 5 })).toBe("Sources (5)");
  });
});

describe("errorText", () => {
  it.each([
    ["ar", "error", "حدث خطأ غير متوقع."],
    ["en", "error", "Something went wrong."],
    ["en", "some_native_code", "Something went wrong."],
    ["en", "busy", "A reply is already being generated in this chat."],
  ])("in %s, code %s reads %s", (language, code, text) => {
    setLanguage(language);
    expect(errorText(code)).toBe(text);
  });
});
