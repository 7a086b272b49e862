// A stand-in for the layout the test document lacks: an element that scrolls
// vertically shows 600px of its content, and each row of a windowed list
// (one marked with its index) is 40px high, so a windowed list draws the
// rows that would fit in sight, as in the window. A scrolling element's
// content is as high as the windowed list inside it (its inline height), and
// a scroll position set on it is kept within that height. A test may still
// define its own sizes on one element.
export const VISIBLE_HEIGHT = 600;
export const ROW_HEIGHT = 40;

const scrolled = new WeakMap<Element, number>();
const scrolls = (element: Element) => element.classList.contains("overflow-y-auto");

function contentHeight(element: Element): number {
  const list = element.querySelector<HTMLElement>("[style*='height']");
  return Math.max(element.clientHeight, list ? parseFloat(list.style.height) || 0 : 0);
}

export function installLayout(): void {
  Object.defineProperty(HTMLElement.prototype, "clientHeight", {
    configurable: true,
    get(this: HTMLElement) {
      return scrolls(this) ? VISIBLE_HEIGHT : 0;
    },
  });
  Object.defineProperty(HTMLElement.prototype, "offsetHeight", {
    configurable: true,
    get(this: HTMLElement) {
      return this.hasAttribute("data-index") ? ROW_HEIGHT : 0;
    },
  });
  Object.defineProperty(Element.prototype, "scrollHeight", {
    configurable: true,
    get(this: Element) {
      return scrolls(this) ? contentHeight(this) : 0;
    },
  });
  Object.defineProperty(Element.prototype, "scrollTop", {
    configurable: true,
    get(this: Element) {
      return scrolled.get(this) ?? 0;
    },
    set(this: Element, value: number) {
      scrolled.set(this, Math.max(0, Math.min(value, this.scrollHeight - this.clientHeight)));
    },
  });
}
