// The rehype stages of message rendering, shared by every render: the
// Markdown renderer builds a new pipeline for each text, so anything set up
// inside a plugin (the highlighter's grammars, compiled on first use) would
// otherwise be set up again on every streamed delta.
import type { Element, ElementContent, Root, RootContent } from "hast";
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

const isElement = (node: { type: string }): node is Element => node.type === "element";

// Formulas repeat from one delta to the next: a formula already typeset is
// not typeset again. The cache holds the nodes each formula element became,
// keyed by the element itself (its classes say inline or display), and hands
// out those same nodes: no later stage changes them (highlighting rewrites
// only code inside a preformatted block, the memo keys go on rows and items,
// the renderer only reads), so trees may share them. A formula that failed
// is not kept, so the fallback rendering of a broken formula runs as before.
const KATEX_CACHE_LIMIT = 2000;
const typeset = new Map<string, ElementContent[]>();
const typesetAll = rehypeKatex();

const MATH_CLASSES = ["language-math", "math-display", "math-inline"];

const classesOf = (element: Element): unknown[] =>
  Array.isArray(element.properties.className) ? element.properties.className : [];

const isMath = (element: Element) => classesOf(element).some((c) => MATH_CLASSES.includes(String(c)));

/** The element a formula replaces: the formula itself, or the `pre` around
 * a fenced formula's `code`. */
const isFormula = (element: Element): boolean =>
  isMath(element) ||
  (element.tagName === "pre" &&
    element.children.some((c) => isElement(c) && c.tagName === "code" && classesOf(c).includes("language-math")));

const withoutPosition = (key: string, value: unknown) => (key === "position" ? undefined : value);

/** The nodes a formula element is typeset into, from the cache when the same
 * element was typeset before. */
function typesetFormula(formula: Element, file: VFile): ElementContent[] {
  const key = JSON.stringify(formula, withoutPosition);
  const kept = typeset.get(key);
  if (kept) return kept;
  const root: Root = { type: "root", children: [formula] };
  const messages = file.messages.length;
  typesetAll(root, file);
  const nodes = root.children as ElementContent[];
  if (file.messages.length === messages) {
    if (typeset.size >= KATEX_CACHE_LIMIT) typeset.clear();
    typeset.set(key, nodes);
  }
  return nodes;
}

/** Replaces every formula element under `node` with its typeset nodes. */
function typesetFormulas(node: Root | Element, file: VFile): void {
  if (!node.children.some(isElement)) return;
  const children = (node.children as RootContent[]).flatMap((child): RootContent[] => {
    if (!isElement(child)) return [child];
    if (isFormula(child)) return typesetFormula(child, file);
    typesetFormulas(child, file);
    return [child];
  });
  // Formulas are swapped for elements and nothing else is touched, so the
  // children stay what the node may hold.
  node.children = children as ElementContent[];
}

const highlightAll = rehypeHighlight({ detect: true });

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
export const rehypePlugins: PluggableList = [plugin(typesetFormulas), plugin(highlightAll), plugin(markMemoKeys)];

const FENCE_START = /^ {0,3}(`{3,}|~{3,})/;

/** True when the block is a fenced code block whose closing fence has not
 * come yet. */
export function isOpenFence(block: string): boolean {
  const opening = FENCE_START.exec(block)?.[1];
  if (!opening) return false;
  const closing = new RegExp(`^ {0,3}${opening[0] === "`" ? "`" : "~"}{${opening.length},}[ \\t]*$`);
  return !block.split("\n").slice(1).some((line) => closing.test(line));
}
