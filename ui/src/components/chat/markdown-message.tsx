import { memo, useMemo, useState, type ComponentPropsWithoutRef, type MouseEvent } from "react";
import Markdown, { type Components, type ExtraProps } from "react-markdown";
import rehypeHighlight from "rehype-highlight";
import rehypeKatex from "rehype-katex";
import remarkGfm from "remark-gfm";
import remarkMath from "remark-math";
import { textDirection } from "../../lib/direction";
import { CodeBlock } from "./code-block";
import { growingSplitter } from "./markdown-blocks";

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

const components: Components = {
  pre: Pre,
  p: autoDirection("p"),
  h1: autoDirection("h1"),
  h2: autoDirection("h2"),
  h3: autoDirection("h3"),
  th: autoDirection("th"),
  td: autoDirection("td"),
  a: Link,
};

const remarkPlugins = [remarkGfm, remarkMath];
const rehypePlugins = [rehypeKatex, [rehypeHighlight, { detect: true }]] as NonNullable<
  React.ComponentProps<typeof Markdown>["rehypePlugins"]
>;

/** One top-level block, parsed again only when its own text changes. */
const MarkdownBlock = memo(function MarkdownBlock({ text }: { text: string }) {
  return (
    <Markdown remarkPlugins={remarkPlugins} rehypePlugins={rehypePlugins} components={components}>
      {text}
    </Markdown>
  );
});

/** Model Markdown as page elements: GitHub-flavoured tables, KaTeX math and
 * highlighted code. Raw HTML shows as text and only safe link addresses are
 * kept (the renderer's defaults). The whole message runs right to left when
 * it is mostly Arabic. */
export const MarkdownMessage = memo(function MarkdownMessage({ text }: { text: string }) {
  const [split] = useState(growingSplitter);
  const blocks = useMemo(() => split(text), [split, text]);
  return (
    <div className="prose-chat" dir={textDirection(text)}>
      {blocks.map((block, index) => (
        <MarkdownBlock key={index} text={block} />
      ))}
    </div>
  );
});
