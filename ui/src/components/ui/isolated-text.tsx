import type { ComponentProps } from "react";
import { cn } from "../../lib/utils";

/** Text of unknown direction (a title, a file or document name, a snippet)
 * set apart from the line around it: it takes the direction of its own first
 * strong character. Cut to its width (`truncate`), it is cut at its own end,
 * since the element that cuts is the one that carries the direction; its
 * alignment still follows the line around it. */
export function IsolatedText({
  text,
  truncate = false,
  className,
  ...props
}: Omit<ComponentProps<"span">, "children" | "dir"> & { text: string; truncate?: boolean }) {
  return (
    <span
      dir="auto"
      data-slot="isolated-text"
      className={cn(truncate && "block min-w-0 truncate [text-align:match-parent]", className)}
      {...props}
    >
      {text}
    </span>
  );
}
