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

export interface Split {
  blocks: string[];
  /** The text holds a definition, so it stays whole and is rendered as one
   * document (not as a table or list cut into parts). */
  shared: boolean;
}

interface Node {
  type: string;
  children?: Node[];
}

/** True when the nodes, or nodes inside them (a definition may sit in a
 * quote or a list item), are definitions. */
const holdsDefinition = (nodes: Node[]): boolean =>
  nodes.some((node) => SHARED_NODES.has(node.type) || (node.children !== undefined && holdsDefinition(node.children)));

function cut(text: string): Split {
  const children = parser.parse(text).children;
  if (holdsDefinition(children)) return { blocks: [text], shared: true };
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

/** The cells of one table line: split at pipes that are not escaped, without
 * the optional pipes at its two ends. */
function tableCells(line: string): string[] {
  const inner = line.trim().replace(/^\|/, "").replace(/(?<!\\)\|$/, "");
  return inner.split(/(?<!\\)\|/);
}

const DELIMITER_CELL = /^\s*:?-+:?\s*$/;

export interface TableParts {
  /** The header line and the delimiter line, with the line break between. */
  head: string;
  /** One line per body row, without its line break; an empty last line is
   * not a row. */
  rows: string[];
}

/** A top-level block that is a table, cut into its head and its rows (each
 * row is one line), or null for any other block. The block is a table when
 * its first line holds a pipe and its second line is a delimiter row with
 * the same number of cells. */
export function tableParts(block: string): TableParts | null {
  const lines = block.replace(/\n+$/, "").split("\n");
  if (lines.length < 2 || !lines[0].includes("|")) return null;
  const delimiter = tableCells(lines[1]);
  if (!lines[1].includes("-") || !delimiter.every((cell) => DELIMITER_CELL.test(cell))) return null;
  if (tableCells(lines[0]).length !== delimiter.length) return null;
  const head = `${lines[0]}\n${lines[1]}`;
  return isTableHead(head) ? { head, rows: lines.slice(2) } : null;
}

// The head of the table being streamed is asked about at every delta.
let lastHead = { text: "", table: false };

/** True when the two lines parse as a table on their own (and not as, say, a
 * list item or a quote holding one). */
function isTableHead(head: string): boolean {
  if (lastHead.text !== head) {
    const nodes = parser.parse(head).children;
    lastHead = { text: head, table: nodes.length === 1 && nodes[0].type === "table" };
  }
  return lastHead.table;
}

const ITEM_LINE = /^([-+*]|(\d{1,9})[.)]) +\S/;
const THEMATIC_BREAK = /^ {0,3}([-*_])(?:[ \t]*\1){2,}[ \t]*$/;
const TASK_ITEM = /^(?:[-+*]|\d{1,9}[.)]) +\[[ xX]\]/;

export interface ListParts {
  /** The first number of an ordered list; null for a bullet list. */
  start: number | null;
  /** One line per item, with its marker. */
  items: string[];
}

/** The marker kind of an item line: the bullet, or the ordered delimiter. */
const markerKind = (line: string) => {
  const marker = ITEM_LINE.exec(line)?.[1];
  return marker === undefined ? null : /\d/.test(marker) ? marker.at(-1)! : marker;
};

/** A top-level block that is a tight list of one-line items, all with the
 * same kind of marker and none a task, cut into its items; null for any
 * other block (which is then rendered whole). */
export function listParts(block: string): ListParts | null {
  const items = block.replace(/\n+$/, "").split("\n");
  const kind = markerKind(items[0]);
  if (kind === null) return null;
  for (const line of items) {
    if (markerKind(line) !== kind || THEMATIC_BREAK.test(line) || TASK_ITEM.test(line)) return null;
  }
  const number = ITEM_LINE.exec(items[0])![2];
  return { start: number === undefined ? null : Number(number), items };
}

/** True when `added`, appended to a block, only completes its last line and
 * adds lines that each pass `fits` (the line just begun may still be empty),
 * so no other block can start in it. A block that already ends in a blank
 * line is closed: what follows it is a new block even when it looks like a
 * row or an item. */
function onlyAddsLines(block: string, added: string, fits: (line: string) => boolean): boolean {
  const blockLines = block.split("\n");
  if (blockLines.length > 1 && blockLines[blockLines.length - 2].trim() === "") return false;
  const lines = (block + added).split("\n").slice(blockLines.length - 1);
  return lines.every((line, index) => fits(line) || (line === "" && index > 0 && index === lines.length - 1));
}

/** A block that is a table or a simple list, and how a line added to it must
 * look for it to stay the same block. */
function growableLine(block: string): ((line: string) => boolean) | null {
  if (tableParts(block)) return (line) => line.trimStart().startsWith("|");
  if (listParts(block)) {
    const kind = markerKind(block);
    // An item may hold a link or footnote definition ("- [1]: https://…"),
    // which ties the whole text together: such a line is cut anew.
    return (line) =>
      markerKind(line) === kind && !THEMATIC_BREAK.test(line) && !TASK_ITEM.test(line) && !line.includes("]:");
  }
  return null;
}

/** Blocks that text appended at the end may still change: the last one grows,
 * and the one before it may take the new lines in (a list continued after a
 * blank line, a paragraph that turns out to head a table). */
const OPEN_BLOCKS = 2;

/** Splits a text that grows at its end, such as a reply being streamed,
 * without parsing the whole text again for every delta: the blocks before
 * the last two of the previous split are final and only the rest is cut
 * again. Any other change splits the whole text. */
export function growingSplitter(): (text: string) => Split {
  let previous = "";
  let blocks: string[] = [];
  let shared = false;
  return (text) => {
    const last = blocks.at(-1);
    const added = text.slice(previous.length);
    const fits = last !== undefined && text.startsWith(previous) ? growableLine(last) : null;
    const grows = last !== undefined && fits !== null && onlyAddsLines(last, added, fits);
    if (grows && !shared) {
      // A table that only gains rows, or a list of one-line items that only
      // gains items: nothing before it can change and it stays one block,
      // so it is extended without parsing it again.
      blocks = [...blocks.slice(0, -1), last + added];
    } else if (blocks.length > OPEN_BLOCKS && text.startsWith(previous)) {
      const settled = blocks.slice(0, -OPEN_BLOCKS);
      const from = settled.reduce((length, block) => length + block.length, 0);
      const rest = cut(text.slice(from));
      // A definition may be used anywhere before it: the text stays whole.
      blocks = rest.shared ? [text] : [...settled, ...rest.blocks];
      shared = rest.shared;
    } else {
      ({ blocks, shared } = cut(text));
    }
    previous = text;
    return { blocks, shared };
  };
}
