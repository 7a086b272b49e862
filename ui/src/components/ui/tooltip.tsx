import { useEffect, useId, useRef, useState, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { cn } from "../../lib/utils";

export const TOOLTIP_DELAY_MS = 200;
const GAP_PX = 6;
const ROOM_ABOVE_PX = 36;

interface Placement {
  left: number;
  top: number;
  above: boolean;
}

/** Shows `label` in a bubble after the pointer or the focus has rested on the
 * trigger for a moment: above the trigger when there is room, else below. The
 * position is taken once, when the bubble appears. */
export function Tooltip({ label, className, children }: { label: string; className?: string; children: ReactNode }) {
  const id = useId();
  const wrapper = useRef<HTMLSpanElement>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const [placement, setPlacement] = useState<Placement | null>(null);

  const cancel = () => {
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = null;
  };
  const start = () => {
    cancel();
    timer.current = setTimeout(() => {
      timer.current = null;
      const box = wrapper.current?.getBoundingClientRect();
      if (!box) return;
      const above = box.top > ROOM_ABOVE_PX;
      setPlacement({
        left: box.left + box.width / 2,
        top: above ? box.top - GAP_PX : box.bottom + GAP_PX,
        above,
      });
    }, TOOLTIP_DELAY_MS);
  };
  const stop = () => {
    cancel();
    setPlacement(null);
  };
  useEffect(() => cancel, []);

  return (
    <span
      ref={wrapper}
      data-slot="tooltip-trigger"
      className={cn("inline-flex", className)}
      onPointerEnter={start}
      onPointerLeave={stop}
      onFocus={start}
      onBlur={stop}
    >
      <span className={cn("inline-flex", className && "min-w-0 flex-1")} aria-describedby={placement ? id : undefined}>
        {children}
      </span>
      {placement
        ? createPortal(
            <div
              id={id}
              role="tooltip"
              data-slot="tooltip"
              data-side={placement.above ? "top" : "bottom"}
              className="pointer-events-none fixed z-50 whitespace-nowrap rounded-md bg-foreground px-2 py-1 text-[11px] font-medium text-background shadow-md"
              style={{
                left: placement.left,
                top: placement.top,
                transform: placement.above ? "translate(-50%, -100%)" : "translateX(-50%)",
              }}
            >
              {label}
            </div>,
            document.body,
          )
        : null}
    </span>
  );
}
