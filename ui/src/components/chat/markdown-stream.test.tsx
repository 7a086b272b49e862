// Streamed replies drawn block by block must look, after every frame, as the
// text received so far looks rendered whole. Random replies are built from
// the block shapes models write and streamed in random delta sizes; the PRNG
// is seeded, so a failure names the seed and the text that shows it.
import { act, render } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { isOpenFence } from "./markdown-plugins";
import { splitBlocks } from "./markdown-blocks";
import { MarkdownDocument, MarkdownMessage } from "./markdown-message";

/** mulberry32: a small seeded generator of numbers in [0, 1). */
function generator(seed: number) {
  let state = seed >>> 0;
  const next = () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  const int = (from: number, to: number) => from + Math.floor(next() * (to - from + 1));
  const pick = <T,>(items: readonly T[]): T => items[int(0, items.length - 1)];
  return { next, int, pick };
}

type Random = ReturnType<typeof generator>;

const WORDS = ["the", "model", "answer", "مرحبا", "بالعالم", "جدول", "value", "`code`", "**bold**", "$x^2$", "نص"];
const INLINE = ["[site](https://example.com/a/b)", "[ref][1]", "a note[^1]", "https://example.org/x", "_it_"];

function words(r: Random, count: number): string {
  return Array.from({ length: count }, () => (r.next() < 0.2 ? r.pick(INLINE) : r.pick(WORDS))).join(" ");
}

/** One block of each shape models write, without a line break at its end. */
const SHAPES: Record<string, (r: Random) => string> = {
  paragraph: (r) => words(r, r.int(2, 8)),
  heading: (r) => `${"#".repeat(r.int(1, 3))} ${words(r, r.int(1, 4))}`,
  list: (r) => {
    const ordered = r.next() < 0.4;
    return Array.from({ length: r.int(1, 4) }, (_, i) => `${ordered ? `${i + 1}.` : r.pick(["-", "*"])} ${words(r, r.int(1, 4))}`).join("\n");
  },
  table: (r) => {
    const columns = r.int(1, 3);
    const row = () => `| ${Array.from({ length: columns }, () => words(r, r.int(1, 2))).join(" | ")} |`;
    const head = `${row()}\n|${Array.from({ length: columns }, () => r.pick(["---", ":--", ":-:", "--:"])).join("|")}|`;
    return [head, ...Array.from({ length: r.int(0, 3) }, row)].join("\n");
  },
  code: (r) => `\`\`\`${r.pick(["python", "js"])}\n${Array.from({ length: r.int(1, 3) }, (_, i) => `x${i} = f(${i})  # ${r.pick(WORDS)}`).join("\n")}\n\`\`\``,
  bareCode: (r) => `\`\`\`\n${Array.from({ length: r.int(1, 3) }, () => words(r, 2)).join("\n")}\n\`\`\``,
  math: (r) => `$$\n${r.pick(["x^2 + y", "\\frac{a}{b}", "E = mc^2"])}\n$$`,
  quote: (r) => `> ${words(r, r.int(1, 5))}`,
  definition: (r) => `[1]: https://example.com/${r.pick(["ref", "doc/page", "x"])}`,
  footnote: (r) => `[^1]: ${words(r, r.int(1, 4))}`,
};

function randomReply(r: Random): string {
  const names = Object.keys(SHAPES);
  let text = "";
  for (let count = r.int(2, 6); count > 0; count -= 1) {
    if (text) text += r.next() < 0.25 ? "\n" : "\n\n";
    text += SHAPES[r.pick(names)](r);
  }
  return text;
}

/** Markup as drawn, whatever way it was built: without the line breaks the
 * renderer puts between block elements (a page cut into blocks has none),
 * with each element's attributes in one order (React updates them in place)
 * and without the empty style attribute React leaves on an element whose
 * style it took away (drawn the same as none). */
function withoutBlockBreaks(html: string): string {
  const box = document.createElement("div");
  box.innerHTML = html.replace(/>\n+</g, "><");
  for (const element of box.querySelectorAll("*")) {
    const attributes = [...element.attributes].map((a) => [a.name, a.value] as const).sort(([a], [b]) => (a < b ? -1 : 1));
    for (const [name] of attributes) element.removeAttribute(name);
    for (const [name, value] of attributes) if (!(name === "style" && value === "")) element.setAttribute(name, value);
  }
  return box.innerHTML;
}

/** The page of `text` rendered in one piece. While a code block without a
 * language is still open, the streamed page leaves it plain (its language
 * is detected once it closes): the reference shows it plain too. */
function renderedWhole(text: string): string {
  const { container, unmount } = render(<MarkdownDocument text={text} />);
  const last = splitBlocks(text).at(-1) ?? "";
  const info = /^ {0,3}(?:`{3,}|~{3,})(.*)/.exec(last)?.[1].trim();
  if (info === "" && isOpenFence(last)) {
    const code = [...container.querySelectorAll("pre code")].at(-1);
    if (code) {
      code.className = "hljs";
      code.textContent = code.textContent;
      const label = [...container.querySelectorAll("[data-testid=code-language]")].at(-1)!;
      label.textContent = "";
      label.className = "";
    }
  }
  const html = container.innerHTML;
  unmount();
  return withoutBlockBreaks(html);
}

/** Streams `text` in deltas of the given sizes; after every frame the page
 * must equal the received text rendered whole, and at the end the text. */
function expectStreamsAsWhole(text: string, deltaSize: () => number, label: string) {
  const view = render(<MarkdownMessage text="" streaming />);
  const page = () => withoutBlockBreaks(view.container.querySelector(".prose-chat")!.innerHTML);
  for (let end = 0; end < text.length; ) {
    end = Math.min(text.length, end + deltaSize());
    const received = text.slice(0, end);
    act(() => view.rerender(<MarkdownMessage text={received} streaming />));
    expect(page(), `${label}, after ${JSON.stringify(received)}`).toBe(renderedWhole(received));
  }
  act(() => view.rerender(<MarkdownMessage text={text} />));
  expect(page(), `${label}, done`).toBe(renderedWhole(text));
  view.unmount();
}

describe("a streamed reply drawn block by block", () => {
  it.each([
    ["a table first with a link definition", "| a | [b][1] |\n|---|---|\n| 1 | 2 |\n\nSome text.\n\n```js\nlet a;\n```\n\n[1]: https://example.com/ref"],
    ["a table first with a footnote", "| a | b[^1] |\n|---|---|\n| 1 | 2 |\n\nMore text.\n\n[^1]: The note."],
    ["two tables in a row", "| a | b |\n|---|---|\n| 1 | 2 |\n\n| c | d |\n|---|---|\n| 3 | 4 |\n\nEnd."],
    ["a definition right after its row", "Intro.\n\n| a | b |\n|---|---|\n| [x][1] | 2 |\n[1]: https://example.com/long/address"],
    ["a definition after a blank line below its row", "| a |\n|---|\n| [x][1] |\n\n[1]: https://example.com/long/address"],
    ["a definition inside a growing list item", "Intro.\n\n- see [x][1]\n- two\n- [1]: https://example.com/ref\n- three [^n]\n- [^n]: The note."],
  ])("%s matches the whole text after every delta", (label, text) => {
    expectStreamsAsWhole(text, () => 1, label);
  });

  it("matches the whole text after every delta for random replies (seeded)", () => {
    const seeds = Number(process.env.STREAM_SEEDS ?? 24);
    for (let seed = 1; seed <= seeds; seed += 1) {
      const r = generator(seed);
      const text = randomReply(r);
      expectStreamsAsWhole(text, () => r.int(1, 12), `seed ${seed}: ${JSON.stringify(text)}`);
    }
  });
});
