// The rehype stages of message rendering, shared by every render: the
// Markdown renderer builds a new pipeline for each text, so anything set up
// inside a plugin (the highlighter's grammars, compiled on first use) would
// otherwise be set up again on every streamed delta.
import type { Element, Root } from "hast";
import katex from "katex";
import rehypeHighlight from "rehype-highlight";
import rehypeKatex from "rehype-katex";
import type { PluggableList } from "unified";
import type { VFile } from "vfile";

declare module "vfile" {
  interface DataMap {
    /** The text holds a link or footnote definition. */
    definitions: boolean;
  }
}

declare module "hast" {
  interface ElementData {
    /** What a table row or list item renders from: equal keys render the same. */
    memoKey?: string;
  }
}

// Formulas repeat from one delta to the next: a formula already typeset is
// not typeset again. Failures are not kept, so the fallback rendering of a
// broken formula runs as before.
const KATEX_CACHE_LIMIT = 2000;
const typeset = new Map<string, string>();
const renderToString = katex.renderToString.bind(katex);
katex.renderToString = (expression, options) => {
  const key = JSON.stringify([expression, options ?? null]);
  let html = typeset.get(key);
  if (html === undefined) {
    html = renderToString(expression, options);
    if (typeset.size >= KATEX_CACHE_LIMIT) typeset.clear();
    typeset.set(key, html);
  }
  return html;
};

const highlightAll = rehypeHighlight({ detect: true });

const isElement = (node: { type: string }): node is Element => node.type === "element";

function visitElements(node: Root | Element, visit: (element: Element, parent: Root | Element) => void): void {
  for (const child of node.children) {
    if (!isElement(child)) continue;
    visit(child, node);
    visitElements(child, visit);
  }
}

interface MdastNode {
  type: string;
  children?: MdastNode[];
}

const holdsDefinition = (node: MdastNode): boolean =>
  node.type === "definition" ||
  node.type === "footnoteDefinition" ||
  (node.children !== undefined && node.children.some(holdsDefinition));

/** Notes on the file whether the text holds a link or footnote definition,
 * which rows and items elsewhere in the text may refer to. */
function noteDefinitions(tree: MdastNode, file: VFile): void {
  file.data.definitions = holdsDefinition(tree);
}

/** Keys each table row and list item by its own source text and by what its
 * rendering takes from outside it (cell alignment, a loose list's
 * paragraphs), so an unchanged row is not drawn again. In a text with
 * definitions a row's links and footnote numbers come from elsewhere in the
 * text, so nothing is keyed and every row is drawn anew. */
function markMemoKeys(tree: Root, file: VFile): void {
  if (file.data.definitions) return;
  const source = String(file.value);
  visitElements(tree, (element) => {
    if (element.tagName !== "tr" && element.tagName !== "li") return;
    const start = element.position?.start.offset;
    const end = element.position?.end.offset;
    if (start === undefined || end === undefined) return;
    const shape = element.children
      .filter(isElement)
      .map((child) => `${child.tagName}:${String(child.properties.align ?? "")}`)
      .join(",");
    element.data = { ...element.data, memoKey: `${shape}\n${source.slice(start, end)}` };
  });
}

const plugin = (transform: (tree: Root, file: VFile) => void) => () => transform;

/** Remark stages beyond the Markdown grammar itself. */
export const remarkNotes: PluggableList = [() => noteDefinitions];

/** Formulas, highlighted code (auto-detected when no language is given). */
export const rehypePlugins: PluggableList = [rehypeKatex, plugin(highlightAll), plugin(markMemoKeys)];

const FENCE_START = /^ {0,3}(`{3,}|~{3,})/;

/** True when the block is a fenced code block whose closing fence has not
 * come yet. */
export function isOpenFence(block: string): boolean {
  const opening = FENCE_START.exec(block)?.[1];
  if (!opening) return false;
  const closing = new RegExp(`^ {0,3}${opening[0] === "`" ? "`" : "~"}{${opening.length},}[ \\t]*$`);
  return !block.split("\n").slice(1).some((line) => closing.test(line));
}
