import type { ComponentProps } from "react";
import { cn } from "../../lib/utils";

const RIGHT_TO_LEFT = /[\p{Script=Arabic}\p{Script=Hebrew}\p{Script=Syriac}\p{Script=Thaana}]/u;
const LETTER = /\p{L}/u;

/** The direction of a letter, or null for anything else (digits, spaces,
 * punctuation), which takes the direction around it. */
function letterDirection(char: string): "rtl" | "ltr" | null {
  if (RIGHT_TO_LEFT.test(char)) return "rtl";
  return LETTER.test(char) ? "ltr" : null;
}

/** A file name's extension at the end of a text, after a letter: it goes
 * with the words before it ("تقرير.pdf" ends in Arabic). */
const EXTENSION = /(?<=\p{L})\.[A-Za-z0-9]{1,5}$/u;

/** When a text ends in letters of the other direction than its first
 * letter (an Arabic title ending in English words), the text before that
 * last run and the run itself with its direction; else null. A file name's
 * extension belongs to the run before it. */
export function splitOppositeEnd(text: string): [head: string, tail: string, tailDirection: "rtl" | "ltr"] | null {
  const chars = [...text];
  const directions = chars.map(letterDirection);
  const first = directions.find((d) => d !== null);
  let last = directions.length - 1 - [...(EXTENSION.exec(text)?.[0] ?? "")].length;
  while (last >= 0 && directions[last] === null) last--;
  if (!first || last < 0 || directions[last] === first) return null;
  let start = last;
  for (let i = last - 1; i >= 0 && directions[i] !== first; i--) if (directions[i] !== null) start = i;
  const head = chars.slice(0, start).join("");
  return [head, chars.slice(start).join(""), directions[last]!];
}

/** Text of unknown direction (a title, a file or document name, a snippet)
 * set apart from the line around it: it takes the direction of its own first
 * strong character. Cut to its width (`truncate`), it is cut at its own
 * logical end; its alignment still follows the line around it. A text that
 * ends in the other direction (Arabic, then English) would lose the start
 * of its last words there, since a line is cut at its visual end: that last
 * run is set in a box of its own that keeps its whole width while it fits,
 * and the text before it is cut (one ellipsis, at its end). A last run wider
 * than the whole box takes all of it and is cut at its own end, the text
 * before it then taking no width. The box never grows past its line. */
export function IsolatedText({
  text,
  truncate = false,
  className,
  ...props
}: Omit<ComponentProps<"span">, "children" | "dir"> & { text: string; truncate?: boolean }) {
  const split = truncate ? splitOppositeEnd(text) : null;
  if (split) {
    const [head, tail, tailDirection] = split;
    return (
      <span dir="auto" data-slot="isolated-text" className={cn("block min-w-0 [text-align:match-parent]", className)} {...props}>
        <span className="inline-flex max-w-full align-top">
          <span className="min-w-0 truncate whitespace-pre">{head}</span>
          <span dir={tailDirection} className="max-w-full shrink-0 truncate whitespace-pre">
            {tail}
          </span>
        </span>
      </span>
    );
  }
  return (
    <span
      dir="auto"
      data-slot="isolated-text"
      className={cn(truncate && "block min-w-0 truncate [text-align:match-parent]", className)}
      {...props}
    >
      {text}
    </span>
  );
}
