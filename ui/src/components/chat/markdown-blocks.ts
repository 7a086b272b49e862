// Cuts a Markdown text into its top-level blocks, so that a reply that is
// still being written re-renders only the block that grows.
import remarkGfm from "remark-gfm";
import remarkMath from "remark-math";
import remarkParse from "remark-parse";
import { unified } from "unified";

const parser = unified().use(remarkParse).use(remarkGfm).use(remarkMath).freeze();

/** Top-level nodes that other blocks refer to: a text holding one of them is
 * not cut, since a block on its own would lose the reference. */
const SHARED_NODES = new Set(["definition", "footnoteDefinition"]);

/** The text's top-level blocks, each from the start of its first line up to
 * the start of the next block's first line, so that joined they give the
 * text back. A text with link or footnote definitions is one block. */
export function splitBlocks(text: string): string[] {
  const children = parser.parse(text).children;
  if (children.length < 2 || children.some((node) => SHARED_NODES.has(node.type))) return [text];
  const lineStarts = [0];
  for (let i = text.indexOf("\n"); i !== -1; i = text.indexOf("\n", i + 1)) lineStarts.push(i + 1);
  const cuts = [0];
  for (const node of children.slice(1)) {
    const line = node.position?.start.line;
    if (line === undefined) return [text];
    const cut = lineStarts[line - 1];
    if (cut > cuts[cuts.length - 1]) cuts.push(cut);
  }
  return cuts.map((start, index) => text.slice(start, cuts[index + 1]));
}
