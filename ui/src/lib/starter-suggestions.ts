// Starter prompts for an empty conversation: the preset assistants' prompts
// come from the text tables; a user's own assistant gets prompts made from its
// instructions, in the language the instructions are mostly written in.
import type { Assistant } from "../api/types";
import { GENERAL_ASSISTANT_ID } from "../components/ui/assistant";

const MAX_SUGGESTIONS = 4;
const SUGGESTION_LENGTH = 90;
const ROLE_LENGTH = 40;
const FOCUS_LENGTH = 48;
const MIN_SENTENCE = 12;
const MIN_FREE_SENTENCE = 25;

/** Collapses whitespace, drops trailing ".", ":" and "،", and cuts to `max`
 * characters with an ellipsis. */
function clip(text: string, max: number): string {
  const tidy = text.replace(/\s+/g, " ").trim().replace(/[.:،]+$/, "");
  if (tidy.length <= max) return tidy;
  return `${tidy.slice(0, max - 1).trimEnd()}…`;
}

function isMostlyArabic(text: string): boolean {
  const arabic = text.match(/[\u0600-\u06FF]/g)?.length ?? 0;
  const latin = text.match(/[A-Za-z]/g)?.length ?? 0;
  return arabic > latin;
}

function splitSentences(prompt: string): string[] {
  return prompt
    .split(/(?<=[.!؟?])\s+|\n+/)
    .map((fragment) =>
      fragment
        .replace(/^\s*\d+[.)]\s*/, "")
        .replace(/^(?:ثم|و)\s+/, "")
        .trim(),
    )
    .filter((fragment) => fragment.length >= MIN_SENTENCE);
}

function roleName(prompt: string, arabic: boolean, name: string): string {
  const match = arabic
    ? /أنت\s+[«"]?([^،.\n]{2,48})/.exec(prompt)
    : /you are(?: an?)?\s+([^,.\n]{2,48})/i.exec(prompt);
  const role = match ? match[1].replace(/[»"]/g, "").trim() : "";
  return role || name;
}

const ADDRESSES_ASSISTANT_AR = /^أنت[\s«"]/;
const ADDRESSES_ASSISTANT_EN = /^you are\b/i;
const RULE_AR = /^(?:كن |أجب |لا |إذا كتب|حافظ |دون |استخدم تنسيق)/;
const RULE_EN = /^(?:you are\b|be |answer |do not\b|don't\b|if the user\b|keep |only )/i;
const TASK_AR =
  /^(?:اكتب|أعد|صحّ?ح|راجع|ترجم|لخّ?ص|استخرج|اشرح|صغ|اقترح|حسّن|دقّ?ق|اذكر|وضّح|قارن|رتّ?ب|انصح|خطّ?ط|صمّ?م|احسب|حلّ?)/;
const TASK_EN =
  /^(?:write|rewrite|correct|translate|summarize|extract|explain|draft|suggest|improve|list|review|plan|design|calculate|solve)/i;

/** One sentence of the instructions as a suggestion, or null when it is a
 * rule for the assistant rather than something a user would ask. */
function sentenceSuggestion(sentence: string, arabic: boolean): string | null {
  if (arabic ? ADDRESSES_ASSISTANT_AR.test(sentence) || RULE_AR.test(sentence) : RULE_EN.test(sentence)) {
    return null;
  }
  const askAr = /اسأل(?:ني|ه|ها| المستخدم)?\s+عن\s+(.*)/.exec(sentence);
  if (askAr) {
    const rest = askAr[1].split("إذا")[0].replace(/[.\s]+$/, "").trim();
    return clip(`اسألني عن ${rest} ثم أكمل`, SUGGESTION_LENGTH);
  }
  const askEn = /ask(?: the user)? about\s+(.*)/i.exec(sentence);
  if (askEn) {
    const rest = askEn[1].split(/\bif\b/i)[0].replace(/[.\s]+$/, "").trim();
    const tail = /first$/i.test(rest) ? "" : " before you start";
    return clip(`Ask me about ${rest}${tail}`, SUGGESTION_LENGTH);
  }
  if ((arabic ? TASK_AR : TASK_EN).test(sentence)) return clip(sentence, SUGGESTION_LENGTH);
  if (/^عند\s/.test(sentence) || sentence.length < MIN_FREE_SENTENCE) return null;
  return clip(sentence, SUGGESTION_LENGTH);
}

function longWords(text: string): string[] {
  return text.split(/\s+/).filter((word) => word.length > 2);
}

/** True when at least two of the candidate's longer words occur among the
 * kept suggestion's words. */
function isNearDuplicate(kept: string, candidate: string): boolean {
  const keptWords = new Set(longWords(kept));
  return longWords(candidate).filter((word) => keptWords.has(word)).length >= 2;
}

/** Up to four starter prompts made from an assistant's instructions. */
export function StarterSuggestions(systemPrompt: string, name: string): string[] {
  const prompt = systemPrompt.trim();
  if (!prompt) return [];
  const arabic = isMostlyArabic(prompt);
  const role = clip(roleName(prompt, arabic, name), ROLE_LENGTH) || name;
  const sentences = splitSentences(prompt);
  const fromSentences = sentences
    .map((sentence) => sentenceSuggestion(sentence, arabic))
    .filter((s): s is string => s !== null);
  const focusSentence = sentences.find(
    (s) => !ADDRESSES_ASSISTANT_AR.test(s) && !ADDRESSES_ASSISTANT_EN.test(s),
  );
  const focus = clip(focusSentence ?? prompt, FOCUS_LENGTH);
  const fallbacks = arabic
    ? [
        `ساعدني بصفتك ${role}`,
        focus ? `أريد مساعدة في: ${focus}` : "أعطني مثالاً عملياً مما تفعله",
        "ما الذي تحتاج معرفته قبل أن تبدأ؟",
        "ابدأ بمثال قصير من عندك",
      ]
    : [
        `Help me as ${role}`,
        focus ? `I need help with this: ${focus}` : "Show me a practical example",
        "What do you need to know before you start?",
        "Start with a short example of your own",
      ];

  const kept: string[] = [];
  for (const candidate of [...fromSentences, ...fallbacks]) {
    const lower = candidate.toLowerCase();
    const repeated = kept.some((k) => k.toLowerCase() === lower || isNearDuplicate(k, candidate));
    if (!repeated) kept.push(candidate);
    if (kept.length === MAX_SUGGESTIONS) break;
  }
  return kept;
}

/** A text lookup that can answer a list value. */
export type ListLookup = (
  key: string,
  options: { returnObjects: true; defaultValue: unknown[] },
) => unknown;

/** The starter prompts for an assistant (the general one when there is
 * none): its table entry when it has one, else prompts from its instructions. */
export function suggestionsForAssistant(
  assistant: Pick<Assistant, "id" | "name" | "systemPrompt"> | null | undefined,
  lookup: ListLookup,
): string[] {
  const id = assistant?.id ?? GENERAL_ASSISTANT_ID;
  const value = lookup(`chat.agentSuggestions.${id}`, { returnObjects: true, defaultValue: [] });
  if (Array.isArray(value) && value.length > 0 && value.every((v) => typeof v === "string")) {
    return value as string[];
  }
  return StarterSuggestions(assistant?.systemPrompt ?? "", assistant?.name ?? "");
}
