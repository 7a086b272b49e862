import { isValidElement, type ReactNode } from "react";

/** The plain text of rendered content: texts and numbers as they are, lists
 * joined, an element by the text of its children, anything else empty. */
export function nodeText(node: ReactNode): string {
  if (typeof node === "string") return node;
  if (typeof node === "number") return String(node);
  if (Array.isArray(node)) return node.map(nodeText).join("");
  if (isValidElement<{ children?: ReactNode }>(node)) return nodeText(node.props.children);
  return "";
}
