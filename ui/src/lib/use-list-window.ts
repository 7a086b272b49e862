import {
  useCallback,
  useEffect,
  useLayoutEffect,
  useReducer,
  useRef,
  useState,
  type FocusEvent,
  type Key,
  type PointerEvent,
  type RefObject,
} from "react";
import { flushSync } from "react-dom";
import {
  Virtualizer,
  defaultRangeExtractor,
  elementScroll,
  observeElementOffset,
  observeElementRect,
  type Range,
  type VirtualItem,
} from "@tanstack/react-virtual";

/** Rows drawn beyond each edge of the visible part while the list is at
 * rest: a short scroll finds its rows there. */
const OVERSCAN = 2;
/** While the list scrolls, the rows drawn reach this far (or the visible
 * height, when more) beyond the edge it scrolls towards: the browser
 * reports a scroll a frame after it shows it, so a fling (600 px a frame
 * and more) would otherwise show the rows of the frame before. */
const LEAD_PX = 900;
/** Rows kept drawn on each side of the row with the focus: the next Tab
 * (or Shift+Tab) finds its row there even past a few rows without controls
 * (the user's own messages), however fast it comes. */
const FOCUS_REACH = 3;

/**
 * A long list drawn only where it can be seen: the rows inside the scrolling
 * element's visible height (and a few beyond), each measured once drawn, so
 * rows of any height work. A scroll draws the rows it brings into sight
 * before its frame is painted. Drawn rows tell their place in the whole list
 * (`aria-posinset`, `aria-setsize`).
 *
 * Some rows stay drawn while scrolled away: the row that holds the keyboard
 * focus with its neighbours (so its focus, anything typed into it, and the
 * next Tab or Shift+Tab find their row), and the row last clicked (so its
 * text selection survives).
 *
 * The scrolling element must be positioned (relative). The list's own
 * element takes `listProps` and is laid out at the height of all rows; each
 * drawn row takes `rowProps(row)`: its place, its position and (unless all
 * rows have the same `fixedSize` height, which spares a layout per row as
 * rows come into sight) the ref that measures it.
 */
export function useListWindow<T extends HTMLElement, Item>({
  items,
  scroller,
  estimateSize,
  keyOf,
  fixedSize = false,
  gap = 0,
  setSize,
}: {
  items: readonly Item[];
  scroller: RefObject<T | null>;
  estimateSize: number;
  keyOf: (item: Item) => Key;
  /** Every row is `estimateSize` high: rows are placed without being
   * measured. */
  fixedSize?: boolean;
  gap?: number;
  /** The size of the whole list the rows tell (`aria-setsize`) when the
   * items are only its start: -1 while that size is unknown. By default
   * the items are the whole list. */
  setSize?: number;
}) {
  const count = items.length;
  const listRef = useRef<HTMLDivElement & HTMLUListElement>(null);
  // Where the list starts inside the scrolling content (whatever stands
  // above it in the same scrolling element).
  const [margin, setMargin] = useState(0);
  const [focusedKey, setFocusedKey] = useState<Key | null>(null);
  const [clickedKey, setClickedKey] = useState<Key | null>(null);
  // The virtualizer lays out every row again whenever its key function
  // changes, so the function changes only with the items (callers pass a new
  // `keyOf` closure on each render).
  const keyOfRef = useRef(keyOf);
  keyOfRef.current = keyOf;
  const keyAt = useCallback((index: number) => keyOfRef.current(items[index]), [items]);
  const focusedIndex = focusedKey === null ? -1 : indexOfKey(count, keyAt, focusedKey);
  const clickedIndex = clickedKey === null ? -1 : indexOfKey(count, keyAt, clickedKey);

  const virtualizerRef = useRef<Virtualizer<T, Element> | null>(null);
  const rangeExtractor = useCallback(
    (inSight: Range) => {
      const range = ahead(inSight, virtualizerRef.current, estimateSize);
      const around =
        focusedIndex < 0 ? [] : Array.from({ length: 2 * FOCUS_REACH + 1 }, (_, i) => focusedIndex - FOCUS_REACH + i);
      const kept = [...around, clickedIndex].filter(
        (index) => index >= 0 && index < range.count,
      );
      const shown = defaultRangeExtractor(range);
      const extra = kept.filter((index) => !shown.includes(index));
      return extra.length === 0 ? shown : [...new Set([...shown, ...extra])].sort((a, b) => a - b);
    },
    [focusedIndex, clickedIndex, estimateSize],
  );

  const [, rerender] = useReducer((n: number) => n + 1, 0);
  // Set while the list itself moves the scroll position or measures a row,
  // both from React's own commit, where the rows are drawn anyway before
  // the paint (and React cannot flush again).
  const inCommit = useRef(false);
  const options = {
    count,
    getScrollElement: () => scroller.current,
    estimateSize: () => estimateSize,
    getItemKey: keyAt,
    overscan: OVERSCAN,
    gap,
    scrollMargin: margin,
    rangeExtractor,
    observeElementRect,
    observeElementOffset,
    scrollToFn: elementScroll,
    // A scroll by the person draws the rows now in sight at once, inside
    // the scroll event, so the frame that shows the scroll shows its rows.
    onChange: (_: unknown, sync: boolean) => {
      if (sync && !inCommit.current) flushSync(rerender);
      else rerender();
    },
  };
  const [virtualizer] = useState(() => new Virtualizer<T, Element>(options));
  virtualizer.setOptions(options);
  virtualizerRef.current = virtualizer;
  useLayoutEffect(() => virtualizer._didMount(), [virtualizer]);
  useLayoutEffect(() => virtualizer._willUpdate());

  const measureRow = useCallback(
    (node: Element | null) => {
      inCommit.current = true;
      try {
        virtualizer.measureElement(node);
      } finally {
        inCommit.current = false;
      }
    },
    [virtualizer],
  );

  // The list's start is read when it appears and again only when the
  // content around it changes size (read then, the layout is already done).
  const hasRows = count > 0;
  useLayoutEffect(() => {
    const list = listRef.current;
    const el = scroller.current;
    if (!hasRows || !list || !el) return;
    const update = () => setMargin(offsetWithin(list, el));
    update();
    const content = list.parentElement;
    if (!content || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(update);
    observer.observe(content);
    return () => observer.disconnect();
  }, [hasRows, scroller]);

  // A row that leaves the list stops being kept.
  useEffect(() => {
    if (focusedKey !== null && focusedIndex < 0) setFocusedKey(null);
    if (clickedKey !== null && clickedIndex < 0) setClickedKey(null);
  }, [focusedKey, focusedIndex, clickedKey, clickedIndex]);

  const rowIndex = (target: EventTarget) => {
    const row = (target as Element).closest?.("[data-index]");
    const index = row ? Number(row.getAttribute("data-index")) : -1;
    return index >= 0 && index < count ? index : -1;
  };

  const listProps = {
    ref: listRef,
    style: { position: "relative", height: virtualizer.getTotalSize() } as const,
    onFocus: (event: FocusEvent) => {
      const index = rowIndex(event.target);
      if (index >= 0) setFocusedKey(keyAt(index));
    },
    onBlur: (event: FocusEvent) => {
      const next = event.relatedTarget as Node | null;
      if (!next || !event.currentTarget.contains(next)) setFocusedKey(null);
    },
    onPointerDown: (event: PointerEvent) => {
      const index = rowIndex(event.target);
      setClickedKey(index >= 0 ? keyAt(index) : null);
    },
  };

  /** What a drawn row's element takes: its place in the whole list, its
   * position (across the list's width, and `estimateSize` high for rows of
   * a fixed size) and, for rows of any height, the ref that measures it. */
  const rowProps = (row: VirtualItem) => ({
    "data-index": row.index,
    "aria-posinset": row.index + 1,
    "aria-setsize": setSize ?? count,
    ref: fixedSize ? undefined : measureRow,
    style: {
      position: "absolute",
      top: 0,
      insetInlineStart: 0,
      width: "100%",
      height: fixedSize ? estimateSize : undefined,
      transform: `translateY(${row.start - margin}px)`,
    } as const,
  });

  return {
    virtualizer,
    listProps,
    rows: virtualizer.getVirtualItems(),
    rowProps,
    /** Scrolls to `top` and draws the rows there before the next paint
     * (the browser would report the scroll only a frame later). */
    scrollTo: (top: number) => {
      const el = scroller.current;
      if (!el) return;
      el.scrollTop = top;
      inCommit.current = true;
      try {
        el.dispatchEvent(new Event("scroll"));
      } finally {
        inCommit.current = false;
      }
    },
  };
}

/** The range in sight, stretched towards where the list is scrolling. */
function ahead<T extends Element>(range: Range, virtualizer: Virtualizer<T, Element> | null, estimateSize: number): Range {
  const direction = virtualizer?.scrollDirection;
  if (!virtualizer || !direction) return range;
  const rows = Math.ceil(Math.max(virtualizer.scrollRect?.height ?? 0, LEAD_PX) / estimateSize);
  return direction === "forward"
    ? { ...range, endIndex: Math.min(range.count - 1, range.endIndex + rows) }
    : { ...range, startIndex: Math.max(0, range.startIndex - rows) };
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
