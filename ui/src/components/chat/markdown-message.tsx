import { memo, useMemo, useState, type ComponentPropsWithoutRef, type MouseEvent } from "react";
import type { Element } from "hast";
import Markdown, { type Components, type ExtraProps } from "react-markdown";
import remarkGfm from "remark-gfm";
import remarkMath from "remark-math";
import { textDirection } from "../../lib/direction";
import { CodeBlock } from "./code-block";
import { growingSplitter, listParts, tableParts, type ListParts, type TableParts } from "./markdown-blocks";
import { isOpenFence, rehypePlugins, remarkNotes } from "./markdown-plugins";
import { OpenCodeBlock } from "./open-code-block";

type Props<T extends keyof React.JSX.IntrinsicElements> = ComponentPropsWithoutRef<T> & ExtraProps;

/** A block that takes the direction of its own first strong character. */
function autoDirection<T extends "p" | "h1" | "h2" | "h3" | "th" | "td">(Tag: T) {
  return function AutoDirection({ node: _node, ...props }: Props<T>) {
    const Element = Tag as React.ElementType;
    return <Element {...props} dir="auto" />;
  };
}

/** Addresses the shell hands to the system's own programs. */
const EXTERNAL_ADDRESS = /^(?:https?|mailto|tel):/i;

/** A link that leaves the page: the shell opens it in the system's browser
 * or mail program. Any other address (one the URL filter emptied, a relative
 * one, a footnote's) is not followed, so the page stays where it is. */
function Link({ node: _node, href, ...props }: Props<"a">) {
  const onClick = href && EXTERNAL_ADDRESS.test(href) ? undefined : (event: MouseEvent) => event.preventDefault();
  return <a {...props} href={href} target="_blank" rel="noreferrer" onClick={onClick} />;
}

function Pre({ children }: Props<"pre">) {
  return <CodeBlock>{children}</CodeBlock>;
}

/** Renders again only when its source (see the memo keys) changed. */
const sameSource = (before: { node?: Element }, after: { node?: Element }) => {
  const key = before.node?.data?.memoKey;
  return key !== undefined && key === after.node?.data?.memoKey;
};

const TableRow = memo(function TableRow({ node: _node, ...props }: Props<"tr">) {
  return <tr {...props} />;
}, sameSource);

const ListItem = memo(function ListItem({ node: _node, ...props }: Props<"li">) {
  return <li {...props} />;
}, sameSource);

const components: Components = {
  tr: TableRow,
  li: ListItem,
  pre: Pre,
  p: autoDirection("p"),
  h1: autoDirection("h1"),
  h2: autoDirection("h2"),
  h3: autoDirection("h3"),
  th: autoDirection("th"),
  td: autoDirection("td"),
  a: Link,
};

const remarkPlugins = [remarkGfm, remarkMath, ...remarkNotes];

function Unwrap({ children }: { children?: React.ReactNode }) {
  return <>{children}</>;
}

const Nothing = () => null;

/** The head of a table on its own: the header row inside its `thead`. */
const headComponents: Components = { ...components, table: Unwrap };
/** One body row parsed under its table's head: only the row itself. */
const rowComponents: Components = { ...components, table: Unwrap, thead: Nothing, tbody: Unwrap };

/** One list item on its own: only the item. */
const itemComponents: Components = { ...components, ul: Unwrap, ol: Unwrap };

/** A piece of a block (a table's head or row, a list item), parsed on its
 * own and again only when its own text changes. */
const BlockPart = memo(function BlockPart({ text, parts }: { text: string; parts: Components }) {
  return (
    <Markdown remarkPlugins={remarkPlugins} rehypePlugins={rehypePlugins} components={parts}>
      {text}
    </Markdown>
  );
});

/** A table drawn row by row: each row is parsed under the table's head, so
 * it renders as in the whole table, and a row already drawn is not parsed
 * again while rows are added below it. */
function TableBlock({ parts }: { parts: TableParts }) {
  const rows = parts.rows;
  return (
    <table>
      <BlockPart text={parts.head} parts={headComponents} />
      {rows.length > 0 ? (
        <tbody>
          {rows.map((row, index) => (
            <BlockPart key={index} text={`${parts.head}\n${row}`} parts={rowComponents} />
          ))}
        </tbody>
      ) : null}
    </table>
  );
}

/** A list of one-line items drawn item by item, so an item already drawn is
 * not parsed again while items are added below it. */
function ListBlock({ parts }: { parts: ListParts }) {
  const items = parts.items.map((item, index) => <BlockPart key={index} text={item} parts={itemComponents} />);
  if (parts.start === null) return <ul>{items}</ul>;
  return <ol start={parts.start === 1 ? undefined : parts.start}>{items}</ol>;
}

/** One top-level block, parsed again only when its own text changes. */
const MarkdownBlock = memo(function MarkdownBlock({ text }: { text: string }) {
  return (
    <Markdown remarkPlugins={remarkPlugins} rehypePlugins={rehypePlugins} components={components}>
      {text}
    </Markdown>
  );
});

/** A whole text through the same pipeline in one piece, as the reference
 * that block-wise rendering must match. */
export function MarkdownDocument({ text }: { text: string }) {
  return <MarkdownBlock text={text} />;
}

/** Model Markdown as page elements: GitHub-flavoured tables, KaTeX math and
 * highlighted code. Raw HTML shows as text and only safe link addresses are
 * kept (the renderer's defaults). The whole message runs right to left when
 * it is mostly Arabic. */
export const MarkdownMessage = memo(function MarkdownMessage({
  text,
  streaming = false,
}: {
  text: string;
  /** The text is still being written: its last block may be unfinished. */
  streaming?: boolean;
}) {
  const [split] = useState(growingSplitter);
  const { blocks, shared } = useMemo(() => split(text), [split, text]);
  return (
    <div className="prose-chat" dir={textDirection(text)}>
      {shared ? (
        // Definitions tie the text together: it is drawn as one document.
        <MarkdownBlock text={text} />
      ) : (
        blocks.map((block, index) => {
          if (streaming && index === blocks.length - 1 && isOpenFence(block)) {
            return <OpenCodeBlock key={index} block={block} />;
          }
          const table = tableParts(block);
          if (table) return <TableBlock key={index} parts={table} />;
          const list = listParts(block);
          return list ? <ListBlock key={index} parts={list} /> : <MarkdownBlock key={index} text={block} />;
        })
      )}
    </div>
  );
});
