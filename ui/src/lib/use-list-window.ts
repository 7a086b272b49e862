import { useCallback, useLayoutEffect, useRef, useState, type FocusEvent, type Key, type RefObject } from "react";
import { defaultRangeExtractor, useVirtualizer, type Range } from "@tanstack/react-virtual";

/** Rows drawn beyond each edge of the visible part, so a short scroll or a
 * Tab to the next row finds it already there. */
const OVERSCAN = 2;

/**
 * A long list drawn only where it can be seen: the rows inside the scrolling
 * element's visible height (and a few beyond), each measured once drawn, so
 * rows of any height work. The row that holds the keyboard focus stays drawn
 * while it is scrolled away, so its focus and anything typed into it (a title
 * being edited) survive.
 *
 * The scrolling element must be positioned (relative). The list's own
 * element (`listRef`) is laid out at the height of all rows;
 * each drawn row is placed in it at its `start`, measured through
 * `measureRow` (unless all rows have the same `fixedSize` height, which
 * spares a layout per row as rows come into sight) and marked with its
 * index (`data-index`).
 */
export function useListWindow<T extends HTMLElement, Item>({
  items,
  scroller,
  estimateSize,
  keyOf,
  fixedSize = false,
  gap = 0,
}: {
  items: readonly Item[];
  scroller: RefObject<T | null>;
  estimateSize: number;
  keyOf: (item: Item) => Key;
  /** Every row is `estimateSize` high: rows are placed without being
   * measured (`measureRow` is then not needed). */
  fixedSize?: boolean;
  gap?: number;
}) {
  const count = items.length;
  const listRef = useRef<HTMLDivElement & HTMLUListElement>(null);
  // Where the list starts inside the scrolling content (whatever stands
  // above it in the same scrolling element).
  const [margin, setMargin] = useState(0);
  const [focusedKey, setFocusedKey] = useState<Key | null>(null);
  // The virtualizer lays out every row again whenever its key function
  // changes, so the function changes only with the items (callers pass a new
  // `keyOf` closure on each render).
  const keyOfRef = useRef(keyOf);
  keyOfRef.current = keyOf;
  const keyAt = useCallback((index: number) => keyOfRef.current(items[index]), [items]);
  const focusedIndex = focusedKey === null ? -1 : indexOfKey(count, keyAt, focusedKey);

  const rangeExtractor = useCallback(
    (range: Range) => {
      const shown = defaultRangeExtractor(range);
      if (focusedIndex < 0 || shown.includes(focusedIndex)) return shown;
      return [...shown, focusedIndex].sort((a, b) => a - b);
    },
    [focusedIndex],
  );

  const virtualizer = useVirtualizer({
    count,
    getScrollElement: () => scroller.current,
    estimateSize: () => estimateSize,
    getItemKey: keyAt,
    overscan: OVERSCAN,
    gap,
    scrollMargin: margin,
    rangeExtractor,
    // Scroll positions set from an effect (see `scrollTo`) update the rows
    // within the same commit; React may not flush synchronously there.
    useFlushSync: false,
  });

  useLayoutEffect(() => {
    const top = listRef.current && scroller.current ? offsetWithin(listRef.current, scroller.current) : 0;
    if (top !== margin) setMargin(top);
  });

  /** Keeps the row with the focus drawn until the focus leaves the list. */
  const focusHandlers = {
    onFocus: (event: FocusEvent) => {
      const row = (event.target as Element).closest("[data-index]");
      const index = row ? Number(row.getAttribute("data-index")) : -1;
      if (index >= 0 && index < count) setFocusedKey(keyAt(index));
    },
    onBlur: (event: FocusEvent) => {
      const next = event.relatedTarget as Node | null;
      if (!next || !event.currentTarget.contains(next)) setFocusedKey(null);
    },
  };

  return {
    virtualizer,
    listRef,
    /** The list element's own style: the height of all rows. */
    listStyle: { position: "relative", height: virtualizer.getTotalSize() } as const,
    rows: virtualizer.getVirtualItems(),
    /** A drawn row's style: placed at its start, across the list's width
     * (and `estimateSize` high for rows of a fixed size). */
    rowStyle: (start: number) =>
      ({
        position: "absolute",
        top: 0,
        insetInlineStart: 0,
        width: "100%",
        height: fixedSize ? estimateSize : undefined,
        transform: `translateY(${start - margin}px)`,
      }) as const,
    measureRow: virtualizer.measureElement,
    focusHandlers,
    /** Scrolls to `top` and draws the rows there before the next paint
     * (the browser would report the scroll only a frame later). */
    scrollTo: (top: number) => {
      const el = scroller.current;
      if (!el) return;
      el.scrollTop = top;
      el.dispatchEvent(new Event("scroll"));
    },
  };
}

/** How far below the top of the scrolling content an element starts; the
 * scrolling element is positioned, so the chain of offset parents reaches it. */
function offsetWithin(element: HTMLElement, scroller: HTMLElement): number {
  let top = 0;
  for (let node: Element | null = element; node && node !== scroller; node = (node as HTMLElement).offsetParent) {
    top += (node as HTMLElement).offsetTop;
  }
  return Math.round(top);
}

function indexOfKey(count: number, keyOf: (index: number) => Key, key: Key): number {
  for (let index = 0; index < count; index++) if (keyOf(index) === key) return index;
  return -1;
}
