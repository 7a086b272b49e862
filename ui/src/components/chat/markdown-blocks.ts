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

interface Split {
  blocks: string[];
  /** The text holds a definition, so it stays whole. */
  shared: boolean;
}

function cut(text: string): Split {
  const children = parser.parse(text).children;
  if (children.some((node) => SHARED_NODES.has(node.type))) return { blocks: [text], shared: true };
  const lineStarts = [0];
  for (let i = text.indexOf("\n"); i !== -1; i = text.indexOf("\n", i + 1)) lineStarts.push(i + 1);
  const cuts = [0];
  for (const node of children.slice(1)) {
    const line = node.position?.start.line;
    if (line === undefined) return { blocks: [text], shared: false };
    const at = lineStarts[line - 1];
    if (at > cuts[cuts.length - 1]) cuts.push(at);
  }
  return { blocks: cuts.map((from, index) => text.slice(from, cuts[index + 1])), shared: false };
}

/** The text's top-level blocks, each from the start of its first line up to
 * the start of the next block's first line, so that joined they give the
 * text back. A text with link or footnote definitions is one block. */
export function splitBlocks(text: string): string[] {
  return cut(text).blocks;
}

/** Blocks that text appended at the end may still change: the last one grows,
 * and the one before it may take the new lines in (a list continued after a
 * blank line, a paragraph that turns out to head a table). */
const OPEN_BLOCKS = 2;

/** Splits a text that grows at its end, such as a reply being streamed,
 * without parsing the whole text again for every delta: the blocks before
 * the last two of the previous split are final and only the rest is cut
 * again. Any other change splits the whole text. */
export function growingSplitter(): (text: string) => string[] {
  let previous = "";
  let blocks: string[] = [];
  return (text) => {
    if (blocks.length > OPEN_BLOCKS && text.startsWith(previous)) {
      const settled = blocks.slice(0, -OPEN_BLOCKS);
      const from = settled.reduce((length, block) => length + block.length, 0);
      const rest = cut(text.slice(from));
      // A definition may be used anywhere before it: the text stays whole.
      blocks = rest.shared ? [text] : [...settled, ...rest.blocks];
    } else {
      blocks = splitBlocks(text);
    }
    previous = text;
    return blocks;
  };
}
