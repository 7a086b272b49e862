import type { ReactNode } from "react";
import { ChevronDown } from "lucide-react";
import { cn } from "../../lib/utils";

/** A button that shows or hides the part below it; its chevron turns half a
 * turn while the part is open. */
export function DisclosureButton({
  open,
  onToggle,
  className,
  children,
}: {
  open: boolean;
  onToggle: () => void;
  className?: string;
  children: ReactNode;
}) {
  return (
    <button
      type="button"
      aria-expanded={open}
      className={cn("flex cursor-pointer items-center", className)}
      onClick={onToggle}
    >
      {children}
      <ChevronDown className={cn("size-3.5 shrink-0 transition-transform", open && "rotate-180")} />
    </button>
  );
}
