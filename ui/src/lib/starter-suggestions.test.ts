import { describe, expect, it } from "vitest";
import i18n, { lookup, setLanguage } from "../i18n";
import { assistant } from "../test/fixtures";
import { StarterSuggestions, suggestionsForAssistant, type ListLookup } from "./starter-suggestions";

const tableLookup: ListLookup = (key, options) => lookup(key, options);

describe("StarterSuggestions", () => {
  it.each([
    [
      "a question to ask, a task and the fallbacks, skipping near duplicates",
      "You are a careful travel planner. Ask the user about their budget if they have not said it. Write a day-by-day plan.",
      "Planner",
      [
        "Ask me about their budget before you start",
        "Write a day-by-day plan",
        "Help me as careful travel planner",
        "Start with a short example of your own",
      ],
    ],
    [
      "no sentence long enough: only the fallbacks",
      "Be brief.",
      "Guide",
      [
        "Help me as Guide",
        "I need help with this: Be brief",
        "What do you need to know before you start?",
        "Start with a short example of your own",
      ],
    ],
    [
      "a numbered line loses its number",
      "Help with documents.\n2) Translate the text into English",
      "Doc",
      [
        "Translate the text into English",
        "Help me as Doc",
        "I need help with this: Help with documents",
        "What do you need to know before you start?",
      ],
    ],
    ["an empty prompt gives nothing", "   ", "Empty", []],
  ])("%s", (_name, prompt, name, expected) => {
    expect(StarterSuggestions(prompt, name)).toEqual(expected);
  });

  it("a task longer than 90 characters ends with an ellipsis after 89", () => {
    const task = `Write ${"a very long sentence ".repeat(6)}about everything`;
    const [first] = StarterSuggestions(task, "X");
    expect(first).toHaveLength(90);
    expect(first.endsWith("…")).toBe(true);
    expect(first.slice(0, 89)).toBe(task.slice(0, 89).trimEnd());
  });

  it("an Arabic prompt gives Arabic suggestions, without a leading ثم", () => {
    const prompt = "أنت مدقق لغوي محترف. ثم صحّح النص الذي يرسله المستخدم واذكر السبب.\nاسأله عن الجمهور المستهدف إذا لم يذكره.";
    // The focus fallback repeats the first task and is skipped.
    expect(StarterSuggestions(prompt, "مدقق")).toEqual([
      "صحّح النص الذي يرسله المستخدم واذكر السبب",
      "اسألني عن الجمهور المستهدف ثم أكمل",
      "ساعدني بصفتك مدقق لغوي محترف",
      "ما الذي تحتاج معرفته قبل أن تبدأ؟",
    ]);
  });
});

describe("suggestionsForAssistant", () => {
  it("a preset shows its table prompts in the interface language", () => {
    setLanguage("en");
    expect(suggestionsForAssistant(assistant("translator"), tableLookup)).toEqual(
      i18n.t("chat.agentSuggestions.translator", { returnObjects: true }),
    );
    expect(suggestionsForAssistant(null, tableLookup)[0]).toBe("Write a formal email requesting a day off");
  });

  it("a user's assistant with an Arabic prompt gets Arabic prompts in English too", () => {
    setLanguage("en");
    const own = assistant("u1", { name: "كاتب", systemPrompt: "اكتب قصيدة قصيرة عن البحر والسفر." });
    expect(suggestionsForAssistant(own, tableLookup)[0]).toBe("اكتب قصيدة قصيرة عن البحر والسفر");
  });
});
