import { describe, expect, it } from "vitest";
import i18n, { errorText, lookup, setLanguage } from ".";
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
  [...new Set([...JSON.stringify(value).matchAll(/\{\{(\w+)\}\}/g)].map((m) => m[1]))].sort();

/** The suffix of a plural form's key (`knowledge.chunks_few`). */
const PLURAL_SUFFIX = /_(zero|one|two|few|many|other)$/;

/** The table's texts by key, with the plural forms of a key gathered under
 * the key itself (form name to text). */
function byKey(table: Map<string, string | string[]>) {
  const texts = new Map<string, string | string[]>();
  const forms = new Map<string, Map<string, string>>();
  for (const [key, value] of table) {
    const form = PLURAL_SUFFIX.exec(key);
    if (!form) {
      texts.set(key, value);
      continue;
    }
    const base = key.slice(0, form.index);
    if (!forms.has(base)) forms.set(base, new Map());
    forms.get(base)!.set(form[1], value as string);
    texts.set(base, [...forms.get(base)!.values()]);
  }
  return { texts, forms };
}

const categories = (language: string) => new Intl.PluralRules(language).resolvedOptions().pluralCategories;

describe("text tables", () => {
  const arabic = flatten(ar as Table);
  const english = flatten(en as Table);
  const arabicKeys = byKey(arabic);
  const englishKeys = byKey(english);

  it("hold the same 318 keys in the same order, with the same placeholders", () => {
    expect(arabicKeys.texts.size).toBe(318);
    expect([...englishKeys.texts.keys()]).toEqual([...arabicKeys.texts.keys()]);
    for (const [key, value] of arabicKeys.texts) {
      expect({ key, placeholders: placeholders(englishKeys.texts.get(key)!) }).toEqual({
        key,
        placeholders: placeholders(value),
      });
    }
  });

  it("give every counted text the plural forms of its language, the number in every form that needs it", () => {
    // A number in brackets is a label ("Sources (3)"); any other count is
    // followed by a noun, which takes the language's plural form.
    const counted = (value: string | string[]) => /(?<!\()\{\{count\}\}(?!\))/.test(JSON.stringify(value));
    for (const [language, { texts, forms }] of [
      ["ar", arabicKeys],
      ["en", englishKeys],
    ] as const) {
      const single = [...texts].filter(([key, value]) => !forms.has(key) && counted(value)).map(([key]) => key);
      expect({ language, single }).toEqual({ language, single: [] });
      for (const [key, shapes] of forms) {
        expect({ language, key, forms: [...shapes.keys()].sort() }).toEqual({
          language,
          key,
          forms: [...categories(language)].sort(),
        });
        // Zero, one and two may spell the number out; the others show it.
        for (const form of ["few", "many", "other"].filter((f) => shapes.has(f))) {
          expect({ language, key, form, text: shapes.get(form) }).toEqual({
            language,
            key,
            form,
            text: expect.stringContaining("{{count}}"),
          });
        }
      }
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

describe("counts", () => {
  it.each([
    ["ar", "knowledge.chunks", 0, "لا مقاطع"],
    ["ar", "knowledge.chunks", 1, "مقطع واحد"],
    ["ar", "knowledge.chunks", 2, "مقطعان"],
    ["ar", "knowledge.chunks", 5, "5 مقاطع"],
    ["ar", "knowledge.chunks", 10, "10 مقاطع"],
    ["ar", "knowledge.chunks", 11, "11 مقطعاً"],
    ["ar", "knowledge.chunks", 100, "100 مقطع"],
    ["ar", "knowledge.chunks", 103, "103 مقاطع"],
    ["ar", "models.cores", 2, "نواتان"],
    ["ar", "models.cores", 8, "8 أنوية"],
    ["ar", "models.cores", 16, "16 نواة"],
    ["en", "knowledge.chunks", 1, "1 chunk"],
    ["en", "knowledge.chunks", 0, "0 chunks"],
    ["en", "knowledge.chunks", 5, "5 chunks"],
    ["en", "models.cores", 1, "1 core"],
  ])("in %s, %s with %i reads %s", (language, key, count, text) => {
    setLanguage(language);
    expect(String(lookup(key, { count }))).toBe(text);
  });

  it("the context notes count tokens in Arabic grammar", () => {
    setLanguage("ar");
    expect(lookup("models.contextNote", { count: 4096 })).toContain("بـ 4096 رمزاً.");
    expect(lookup("models.contextNote", { count: 1000 })).toContain("بـ 1000 رمز.");
    expect(lookup("models.contextNoteModel", { count: 2048 })).toContain("أكثر من 2048 رمزاً،");
    setLanguage("en");
    expect(lookup("models.contextNoteModel", { count: 4096 })).toContain("at most 4096 tokens");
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
