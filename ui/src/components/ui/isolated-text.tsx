import { useLayoutEffect, useRef, useState, type ComponentProps } from "react";
import { fitTitleParts, type TitleFit } from "../../lib/format";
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
 * last run, the run itself with its direction, and what follows the run in
 * the text's own direction; else null. A file name's extension belongs to
 * the run before it. A right-to-left run keeps only its letters: what
 * follows its last letter (an extension, a closing mark) would take the
 * run's direction there and move to its other side ("notes-ملاحظات.txt"
 * drawn as "notes-txt.ملاحظات"), so it stays after the run, in the text's
 * direction, as the whole text would draw it. */
export function splitOppositeEnd(
  text: string,
): [head: string, tail: string, tailDirection: "rtl" | "ltr", end: string] | null {
  const chars = [...text];
  const directions = chars.map(letterDirection);
  const first = directions.find((d) => d !== null);
  let last = directions.length - 1 - [...(EXTENSION.exec(text)?.[0] ?? "")].length;
  while (last >= 0 && directions[last] === null) last--;
  if (!first || last < 0 || directions[last] === first) return null;
  let start = last;
  for (let i = last - 1; i >= 0 && directions[i] !== first; i--) if (directions[i] !== null) start = i;
  const head = chars.slice(0, start).join("");
  const stop = directions[last] === "rtl" ? last + 1 : chars.length;
  return [head, chars.slice(start, stop).join(""), directions[last]!, chars.slice(stop).join("")];
}

/** A part left out of sight: still measured, and read by screen readers. */
const LEFT_OUT = "absolute size-px overflow-hidden [clip-path:inset(50%)]";
/** A part cut at its end with an ellipsis. Its spaces are kept as written
 * (`truncate` would bring white-space: nowrap, which drops a space at the
 * end of a line, and class merging lets it replace `whitespace-pre`). */
const CUT_KEEPING_SPACES = "overflow-hidden text-ellipsis whitespace-pre";

/** A title in two parts: the text before its last run, and that run in its
 * own direction (with what follows it in the title's direction). The parts
 * are measured against their box whenever it changes size
 * (`fitTitleParts`): when they do not both fit, the text before the run
 * keeps its share of the box, cut at its end, and the run is cut at its
 * own end; in a box too narrow to show the text before the run with its
 * ellipsis and a few letters, that text is left out (read still by screen
 * readers) and an ellipsis stands in its place. The space between the parts
 * goes with the run, before it, so it stays in sight whether the text
 * before is whole, cut or left out. */
function SplitTitle({
  head,
  tail,
  tailDirection,
  end,
  className,
  ...props
}: Omit<ComponentProps<"span">, "children" | "dir"> & {
  head: string;
  tail: string;
  tailDirection: "rtl" | "ltr";
  end: string;
}) {
  const box = useRef<HTMLSpanElement>(null);
  const headPart = useRef<HTMLSpanElement>(null);
  const tailPart = useRef<HTMLSpanElement>(null);
  const marker = useRef<HTMLSpanElement>(null);
  const [fit, setFit] = useState<TitleFit | null>(null);

  useLayoutEffect(() => {
    const measure = () => {
      const [b, h, t, m] = [box.current, headPart.current, tailPart.current, marker.current];
      if (!b || !h || !t || !m) return;
      // The run's whole width, whatever width it was last given: the sum of
      // its parts (the cut one runs on inside its own box).
      const tailWidth = [...t.children].reduce((sum, part) => sum + part.scrollWidth, 0);
      const next = fitTitleParts(b.clientWidth, h.scrollWidth, tailWidth, m.getBoundingClientRect().width);
      setFit((fit) => (fit?.head === next.head && fit.tailRoom === next.tailRoom ? fit : next));
    };
    measure();
    if (typeof ResizeObserver === "undefined" || !box.current) return;
    const observer = new ResizeObserver(measure);
    observer.observe(box.current);
    return () => observer.disconnect();
  }, [head, tail, end]);

  const out = fit?.head === "out";
  const headText = head.trimEnd();
  const gap = head.slice(headText.length);
  return (
    <span
      ref={box}
      dir="auto"
      data-slot="isolated-text"
      className={cn("block min-w-0 [text-align:match-parent]", className)}
      {...props}
    >
      <span className="inline-flex max-w-full align-top">
        <span
          ref={headPart}
          data-part="head"
          className={out ? cn(LEFT_OUT, "whitespace-pre") : cn("min-w-0", CUT_KEEPING_SPACES)}
        >
          {headText}
        </span>
        {/* The ellipsis in place of a text left out; measured always, shown
            only then. Drawn by the style, so it is no part of the text. */}
        <span
          ref={marker}
          aria-hidden
          data-part="marker"
          className={cn("shrink-0 whitespace-pre after:content-['…']", !out && "invisible absolute")}
        />
        {/* The gap, the run and what follows it in the title's own
            direction, so the gap stands before the run and the end after
            it whichever direction the run has. */}
        <span
          ref={tailPart}
          className="flex min-w-0 max-w-full shrink-0"
          style={fit ? { maxWidth: fit.tailRoom } : undefined}
        >
          {gap ? (
            <span data-part="gap" className="shrink-0 whitespace-pre">
              {gap}
            </span>
          ) : null}
          <span dir={tailDirection} data-part="tail" className={cn("min-w-0", CUT_KEEPING_SPACES)}>
            {tail}
          </span>
          {end ? (
            <span data-part="end" className="shrink-0 whitespace-pre">
              {end}
            </span>
          ) : null}
        </span>
      </span>
    </span>
  );
}

/** Text of unknown direction (a title, a file or document name, a snippet)
 * set apart from the line around it: it takes the direction of its own first
 * strong character. Cut to its width (`truncate`), it is cut at its own
 * logical end; its alignment still follows the line around it. A text that
 * ends in the other direction (Arabic, then English) would lose the start
 * of its last words there, since a line is cut at its visual end: that last
 * run is drawn in its own direction and cut at its own end, beside the text
 * before it, which keeps its share of the box (`SplitTitle`). The box never
 * grows past its line. */
export function IsolatedText({
  text,
  truncate = false,
  className,
  ...props
}: Omit<ComponentProps<"span">, "children" | "dir"> & { text: string; truncate?: boolean }) {
  const split = truncate ? splitOppositeEnd(text) : null;
  if (split) {
    const [head, tail, tailDirection, end] = split;
    return (
      <SplitTitle head={head} tail={tail} tailDirection={tailDirection} end={end} className={className} {...props} />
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
