import { createElement, memo, type ReactNode } from "react";
import type { ElementContent } from "hast";
import { common, createLowlight } from "lowlight";
import { cn } from "../../lib/utils";
import { CodeBlock } from "./code-block";

/** Lines highlighted together; a chunk that is complete is not highlighted
 * again while lines are added below it. */
const CHUNK_LINES = 16;

const lowlight = createLowlight(common);

const FENCE = /^( {0,3})(`{3,}|~{3,})([^\n]*)/;

export interface OpenFence {
  language: string;
  code: string;
}

/** The language and the code so far of a fenced block whose closing fence
 * has not come yet, as the Markdown parser reads them: the language is the
 * first word of the info text, and each line loses as many leading spaces
 * (up to the fence's own indent) as the fence had. */
export function openFence(block: string): OpenFence {
  const [first, ...lines] = block.split("\n");
  const [, indent = "", , info = ""] = FENCE.exec(first) ?? [];
  const strip = new RegExp(`^ {0,${indent.length}}`);
  const code = lines.map((line) => line.replace(strip, "")).join("\n");
  return {
    language: info.trim().split(/\s+/)[0] ?? "",
    code: code === "" || code.endsWith("\n") ? code : `${code}\n`,
  };
}

function toReact(nodes: ElementContent[]): ReactNode[] {
  return nodes.map((node, index) => {
    if (node.type === "text") return node.value;
    if (node.type !== "element") return null;
    const className = Array.isArray(node.properties.className) ? node.properties.className.join(" ") : undefined;
    return createElement(node.tagName, { key: index, className }, ...toReact(node.children));
  });
}

const CodeChunk = memo(function CodeChunk({ language, text }: { language: string; text: string }) {
  if (!language || !lowlight.registered(language)) return <>{text}</>;
  return <>{toReact(lowlight.highlight(language, text).children as ElementContent[])}</>;
});

/** Splits the code into chunks of whole lines; the last chunk holds the line
 * still being written. */
function chunksOf(code: string): string[] {
  const lines = code.split(/(?<=\n)/);
  const chunks: string[] = [];
  for (let start = 0; start < lines.length; start += CHUNK_LINES) {
    chunks.push(lines.slice(start, start + CHUNK_LINES).join(""));
  }
  return chunks;
}

/** A code block still being written. A named language is highlighted chunk
 * by chunk, so a delta costs the same however long the block has grown; a
 * block without a language stays plain until its fence closes, when the
 * whole block is rendered (and its language detected) once. */
export function OpenCodeBlock({ block }: { block: string }) {
  const { language, code } = openFence(block);
  return (
    <CodeBlock text={code}>
      <code className={cn("hljs", language && `language-${language}`)}>
        {chunksOf(code).map((chunk, index) => (
          <CodeChunk key={index} language={language} text={chunk} />
        ))}
      </code>
    </CodeBlock>
  );
}
