import { render } from "@testing-library/react";
import katex from "katex";
import { describe, expect, it, vi } from "vitest";

describe("formula typesetting", () => {
  it("leaves the katex module untouched, typesets a repeated formula once and never keeps a failure", async () => {
    const original = katex.renderToString;
    // Loaded here, after the original was taken, so a change made at load shows.
    const { MarkdownMessage } = await import("./markdown-message");
    const formulas = (text: string) => {
      const { container, unmount } = render(<MarkdownMessage text={text} />);
      const found = [...container.querySelectorAll(".katex-display, :not(.katex-display) > .katex, .katex-error")].map((f) => f.outerHTML);
      unmount();
      return found;
    };

    const first = formulas("a $q_{1}^{2}$ b");
    expect(katex.renderToString).toBe(original);
    const typeset = vi.spyOn(katex, "renderToString");

    // A delta later the same formula comes from the cache, drawn as before.
    expect(formulas("a $q_{1}^{2}$ b c")).toEqual(first);
    expect(typeset).not.toHaveBeenCalled();

    // The same text as a display formula is another formula.
    const display = formulas("$$\nq_{1}^{2}\n$$");
    expect(display[0]).toContain("katex-display");
    expect(typeset).toHaveBeenCalledTimes(1);
    expect(formulas("$$\nq_{1}^{2}\n$$")).toEqual(display);
    expect(typeset).toHaveBeenCalledTimes(1);

    // A broken formula is typeset anew each time, with its error style.
    typeset.mockClear();
    const broken = formulas("$\\frac{9$");
    expect(broken[0]).toContain("katex-error");
    const callsForOne = typeset.mock.calls.length;
    expect(callsForOne).toBeGreaterThan(0);
    expect(formulas("$\\frac{9$ more")).toEqual(broken);
    expect(typeset).toHaveBeenCalledTimes(2 * callsForOne);

    typeset.mockRestore();
    expect(katex.renderToString).toBe(original);
  });
});
