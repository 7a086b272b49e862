// Per-delta render cost of a reply being streamed, in jsdom: each shape is
// streamed in deltas of about 24 characters and the render time of each
// delta is recorded. The figures compare the first deltas (short block)
// with the last ones (the block at its final size): when the cost does not
// grow with the block, the two stay close.
import { act, cleanup, render } from "@testing-library/react";
import { it } from "vitest";
import { MessageBubble } from "../src/components/chat/message-bubble";
import { setLanguage } from "../src/i18n";

const DELTA = 40;
const SAMPLE = 15;

const lines = (count: number, line: (index: number) => string) =>
  Array.from({ length: count }, (_, index) => line(index)).join("\n");

const code = lines(120, (i) => `  const value${i} = compute(${i}, "item ${i}") * ${i % 7}; // step ${i}`);

const shapes: [string, string][] = [
  [
    "prose",
    lines(60, (i) => `Sentence ${i} of a paragraph about the topic at hand, with some words.${i % 3 === 2 ? "\n" : ""}`),
  ],
  ["code with a language", "```typescript\nfunction run() {\n" + code + "\n}\n```\n"],
  ["code without a language", "```\nfunction run() {\n" + code + "\n}\n```\n"],
  ["a 120-item list", lines(120, (i) => `- item ${i}: **bold** text and \`code\` in the item`)],
  [
    "a 120-row table with formulas",
    "| n | formula | note |\n|---|---|---|\n" + lines(120, (i) => `| ${i} | $x_{${i}}^2 + \\frac{${i}}{2}$ | row ${i} |`),
  ],
];

const median = (values: number[]) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

function stream(text: string): number[] {
  const times: number[] = [];
  const view = render(<MessageBubble role="assistant" content="" streaming />);
  for (let end = DELTA; end < text.length + DELTA; end += DELTA) {
    const slice = text.slice(0, Math.min(end, text.length));
    const start = performance.now();
    act(() => view.rerender(<MessageBubble role="assistant" content={slice} streaming />));
    times.push(performance.now() - start);
  }
  cleanup();
  return times;
}

it("prints the per-delta render time of each shape", () => {
  setLanguage("en");
  stream(shapes[0][1]); // warm-up: module set-up and first compilations
  const rows = shapes.map(([name, text]) => {
    const times = stream(text);
    return {
      shape: name,
      deltas: times.length,
      "first ms (median)": median(times.slice(1, SAMPLE + 1)).toFixed(1),
      "final ms (median)": median(times.slice(-SAMPLE)).toFixed(1),
      "final ms (worst)": Math.max(...times.slice(-SAMPLE)).toFixed(1),
    };
  });
  console.table(rows);
});
