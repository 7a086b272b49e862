// Writing direction of model text, which mixes Arabic and English freely.

const LETTER = /\p{L}/u;
const ARABIC_FIRST = 0x0600;
const ARABIC_LAST = 0x06ff;

/** True when at least half of the text's letters (of any script) are letters
 * of the Arabic block. Digits, punctuation, spaces and symbols do not count;
 * a text without letters is not Arabic. Letters of the Arabic supplement and
 * presentation-form blocks count as letters but not as Arabic. */
export function isArabicText(text: string): boolean {
  let letters = 0;
  let arabic = 0;
  for (const char of text) {
    if (!LETTER.test(char)) continue;
    letters += 1;
    const code = char.codePointAt(0)!;
    if (code >= ARABIC_FIRST && code <= ARABIC_LAST) arabic += 1;
  }
  return letters > 0 && arabic * 2 >= letters;
}

/** The text set apart from the line around it, for places that hold only
 * text (an option of a drop-down): between a first-strong isolate and its
 * end, it takes its own direction and keeps its parts together (a size's
 * number beside its unit). */
export function isolate(text: string): string {
  return `\u2068${text}\u2069`;
}

/** "rtl" for mostly Arabic text, else "ltr". */
export function textDirection(text: string): "rtl" | "ltr" {
  return isArabicText(text) ? "rtl" : "ltr";
}
