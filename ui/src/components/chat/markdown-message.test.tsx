import { act, fireEvent, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { setLanguage } from "../../i18n";
import { expectCopied } from "../../test/copy-button";
import { CodeBlock } from "./code-block";
import { growingSplitter, splitBlocks } from "./markdown-blocks";
import { MarkdownDocument, MarkdownMessage } from "./markdown-message";

function renderMarkdown(text: string) {
  return render(<MarkdownMessage text={text} />).container.querySelector<HTMLElement>(".prose-chat")!;
}

const fixture = [
  "## النتائج",
  "",
  "| الاسم | القيمة |",
  "|---|---|",
  "| سرعة | 12 |",
  "",
  "المعادلة $E = mc^2$ معروفة.",
  "",
  "```python",
  "def area(r):",
  "    return 3.14 * r * r",
  "```",
].join("\n");

beforeEach(() => {
  setLanguage("en");
});

describe("MarkdownMessage", () => {
  it("renders a table, a formula and highlighted code with its label, right to left for an Arabic reply", () => {
    const prose = renderMarkdown(fixture);
    expect(prose.getAttribute("dir")).toBe("rtl");
    expect(prose.querySelector("table th")!.getAttribute("dir")).toBe("auto");
    expect(prose.querySelector("td")!.textContent).toBe("سرعة");
    expect(prose.querySelector("td")!.getAttribute("dir")).toBe("auto");
    expect(prose.querySelector("h2")!.getAttribute("dir")).toBe("auto");
    expect(prose.querySelector(".katex annotation")!.textContent).toBe("E = mc^2");
    const code = prose.querySelector("pre code")!;
    expect(code.className).toBe("hljs language-python");
    expect(code.querySelector(".hljs-keyword")!.textContent).toBe("def");
    expect(screen.getByTestId("code-language").textContent).toBe("python");
    expect(screen.getByTestId("code-block").getAttribute("dir")).toBe("ltr");
  });

  it("keeps safe link addresses and empties the others; raw HTML is literal text", () => {
    const prose = renderMarkdown(
      "[site](https://example.com) [bad](javascript:alert(1)) [mail](mailto:a@b.c) [file](file:///etc/passwd)\n\n<img src=x onerror=alert(1)> <b>bold</b>",
    );
    const links = [...prose.querySelectorAll("a")].map((a) => [a.getAttribute("href"), a.target, a.rel]);
    expect(links).toEqual([
      ["https://example.com", "_blank", "noreferrer"],
      ["", "_blank", "noreferrer"],
      ["mailto:a@b.c", "_blank", "noreferrer"],
      ["", "_blank", "noreferrer"],
    ]);
    expect(prose.querySelector("img, b")).toBeNull();
    expect(prose.textContent).toContain("<img src=x onerror=alert(1)> <b>bold</b>");
    // Only addresses the system's programs open are followed when clicked.
    const followed = [...prose.querySelectorAll("a")].map((a) => {
      const click = new MouseEvent("click", { bubbles: true, cancelable: true });
      a.dispatchEvent(click);
      return !click.defaultPrevented;
    });
    expect(followed).toEqual([true, false, true, false]);
  });

  it("a broken formula shows the error style and the rest still renders", () => {
    const prose = renderMarkdown("قبل $\\frac{1$ بعد\n\n$$\nx^2\n$$\n\n**done**");
    expect(prose.querySelector(".katex-error")!.textContent).toBe("\\frac{1");
    expect(prose.querySelector(".katex-display")).not.toBeNull();
    expect(prose.querySelector("strong")!.textContent).toBe("done");
  });

  it("an English paragraph inside an Arabic reply takes its own direction; lists follow the container", () => {
    const prose = renderMarkdown("هذا رد عربي طويل نسبياً عن الموضوع.\n\nThis paragraph is English.\n\n- بند أول\n- بند ثان");
    expect(prose.getAttribute("dir")).toBe("rtl");
    expect([...prose.querySelectorAll("p")].map((p) => p.getAttribute("dir"))).toEqual(["auto", "auto"]);
    expect(prose.querySelector("ul")!.hasAttribute("dir")).toBe(false);
    expect(renderMarkdown("").getAttribute("dir")).toBe("ltr");
  });

  it.each([
    ["a fence marked md shows the table's label", "```md\n# title\n```", "markdown", "ltr"],
    ["an unknown language is left unhighlighted", "```klingon\nqapla'\n```", "klingon", "ltr"],
    ["mostly Arabic text in a fence runs right to left", "```\nهذا نص عربي داخل كتلة\n```", "", "rtl"],
    ["Arabic comments in code stay left to right", "```js\n// تعليق\nconst total = items.reduce((a, b) => a + b, 0);\n```", "js", "ltr"],
  ])("code block: %s", (_case, text, label, dir) => {
    const prose = renderMarkdown(text);
    expect(screen.getByTestId("code-language").textContent).toBe(label);
    expect(screen.getByTestId("code-block").getAttribute("dir")).toBe(dir);
    expect(prose.querySelector("pre")!.getAttribute("dir")).toBe(dir);
    if (label === "klingon") expect(prose.querySelector("pre code span")).toBeNull();
  });

  it("an unmarked block is detected and labelled with the grammar found", () => {
    const prose = renderMarkdown('```\n{\n  "name": "sorvi",\n  "tags": ["a", "b"],\n  "size": 12,\n  "ok": true\n}\n```');
    const detected = /language-(\w+)/.exec(prose.querySelector("pre code")!.className)?.[1];
    expect(detected).toBeTruthy();
    expect(screen.getByTestId("code-language").textContent).toBe(detected);
  });

  it("the code block's label is the language name in Arabic too, except for markdown", () => {
    setLanguage("ar");
    renderMarkdown("```markdown\n# x\n```\n\n```python\nx = 1\n```");
    expect(screen.getAllByTestId("code-language").map((e) => e.textContent)).toEqual(["المحرر", "python"]);
    expect(screen.getAllByTestId("code-language").map((e) => e.className)).toEqual(["", "font-mono"]);
  });
});

describe("splitBlocks", () => {
  const reply = [
    "Intro with `code` and $a+b$.",
    "",
    "1. first",
    "2. second",
    "",
    "   still the second item",
    "",
    "> quote",
    "",
    "```ts",
    "const a = 1;",
    "",
    "const b = 2;",
    "```",
    "",
    "$$",
    "x^2",
    "$$",
    "",
    "| a | b |",
    "|---|---|",
    "| 1 | 2 |",
  ].join("\n");

  it("cuts at top-level blocks and gives the text back when joined", () => {
    const blocks = splitBlocks(reply);
    expect(blocks.join("")).toBe(reply);
    expect(blocks).toHaveLength(6);
    expect(blocks[1]).toContain("still the second item");
    expect(blocks[3].startsWith("```ts")).toBe(true);
  });

  it("renders the same page as the text rendered whole", () => {
    const whole = render(<MarkdownMessage text={reply} />).container.innerHTML;
    const byBlocks = splitBlocks(reply).map((block) => renderMarkdown(block).innerHTML).join("");
    expect(byBlocks).toBe(/<div[^>]*>(.*)<\/div>$/s.exec(whole)![1]);
  });

  it("keeps a text with link or footnote definitions whole", () => {
    for (const text of ["See [the doc][1].\n\nMore.\n\n[1]: https://example.com", "A note[^n].\n\nMore.\n\n[^n]: The note."]) {
      expect(splitBlocks(text)).toEqual([text]);
      const prose = renderMarkdown(text);
      expect(prose.querySelector("a")!.getAttribute("href")).toMatch(/example\.com|#user-content-fn-n/);
    }
  });
});

describe("growingSplitter", () => {
  it.each([
    ["a paragraph that turns into a table header", "Intro.\n\n> q\n\nName | Age\n--- | ---\nSara | 30\n\nEnd."],
    ["a numbered list continued after a blank line", "Intro.\n\n> q\n\n1. one\n\n2. two\n\n   more of two\n\nafter"],
    ["a code fence closed later, with a blank line inside", "A\n\nB\n\n```js\nlet a;\n\nlet b;\n```\n\nC"],
    ["a definition that arrives last", "A [link][r].\n\nB\n\nC\n\nD\n\n[r]: https://example.com"],
  ])("cuts %s as a whole split does, one character at a time", (_case, reply) => {
    const split = growingSplitter();
    for (let end = 1; end <= reply.length; end += 1) {
      const text = reply.slice(0, end);
      expect(split(text).blocks, JSON.stringify(text)).toEqual(splitBlocks(text));
    }
  });

  it.each([
    ["a table growing row by row", longTable],
    ["lists growing item by item", simpleLists + "\n\n- a\n- - -\n- b\n\n  more of b\n- c\n# after"],
  ])("%s is extended in place and cut as a whole split does", (_case, reply) => {
    const split = growingSplitter();
    for (let end = 1; end <= reply.length; end += 1) {
      const text = reply.slice(0, end);
      expect(split(text).blocks, JSON.stringify(text)).toEqual(splitBlocks(text));
    }
  });

  it("a text that is not the previous one grown is split anew", () => {
    const split = growingSplitter();
    split("A\n\nB\n\nC\n\nD");
    expect(split("X\n\nY").blocks).toEqual(["X\n\n", "Y"]);
  });
});

/** Markup without the line breaks the renderer puts between block
 * elements, which a page cut into blocks does not have. */
const withoutBlockBreaks = (html: string) => html.replace(/>\n+</g, "><");

/** The page of `text` rendered in one piece, without block, table-row or
 * item memoisation. */
function renderedWhole(text: string): string {
  const { container, unmount } = render(<MarkdownDocument text={text} />);
  const html = container.innerHTML;
  unmount();
  return withoutBlockBreaks(html);
}

const innerOf = (prose: HTMLElement) => withoutBlockBreaks(prose.innerHTML);

const longTable = [
  "Intro.",
  "",
  "| n | formula | note |",
  "|:--|:-:|--:|",
  ...Array.from({ length: 6 }, (_, i) => `| ${i} | $x_${i}^2$ | a \\| b ${i} |`),
  "| short |",
  "| 1 | 2 | 3 | 4 |",
  "",
  "After the table.",
].join("\n");

const growingList = ["- one **bold**", "- two `code`", "", "- three after a blank line", "  - nested", "1. ordered"].join("\n");

const simpleLists = [
  "- one **bold**",
  "- two `code` and $x^2$",
  "- # heading item",
  "",
  "3. three",
  "4. four",
  "10. ten",
  "",
  "+ plus",
  "+ minus",
].join("\n");

describe("memoised rendering", () => {
  it.each([
    ["a table with alignment, escaped pipes, short and long rows", longTable],
    ["a table without body rows", "| a | b |\n|---|---|\n\ntext"],
    ["a list item that holds a table is not cut as a table", "- a | b\n  --- | ---\n  1 | 2"],
    ["a list that turns loose", growingList],
    ["lists of one-line items", simpleLists],
    ["list-like lines that are not simple items", "- a\n- - -\n- [ ] task\n- b\n  more\n* c\n3) d\n4) e"],
  ])("%s renders as the whole text does", (_case, text) => {
    const prose = renderMarkdown(text);
    expect(innerOf(prose)).toBe(renderedWhole(text));
  });

  it.each([
    ["a table", longTable, true],
    ["a list", growingList, true],
    ["lists of one-line items", simpleLists, true],
    // While its fence is open the block is not highlighted yet.
    ["a code block without a language, closed at the end", "Text\n\n```\n{\n  \"a\": [1, 2],\n  \"b\": true\n}\n```\n\nAfter.", false],
  ])("%s streamed a few characters at a time ends as the whole text renders", (_case, text, alongTheWay) => {
    const view = render(<MarkdownMessage text="" streaming />);
    for (let end = 1; end <= text.length; end += 3) {
      const slice = text.slice(0, end);
      act(() => view.rerender(<MarkdownMessage text={slice} streaming />));
      if (alongTheWay && end % 30 === 1) expect(innerOf(view.container.querySelector(".prose-chat")!), slice).toBe(renderedWhole(slice));
    }
    act(() => view.rerender(<MarkdownMessage text={text} />));
    expect(innerOf(view.container.querySelector(".prose-chat")!)).toBe(renderedWhole(text));
  });

  it.each([
    ["a named language", "Intro\n\n```python\ndef area(r):\n    return 3.14 * r * r"],
    ["a line break just written", "```ts\nconst a = 1;\n"],
    ["an indented fence", "  ```js\n  let a = 1;\n   b();\nc"],
    ["nothing after the fence yet", "```rust\n"],
    ["an unknown language", "~~~klingon info\nqapla'"],
  ])("a code block still being written (%s) renders as the whole text does", (_case, text) => {
    const view = render(<MarkdownMessage text={text} streaming />);
    expect(innerOf(view.container.querySelector(".prose-chat")!)).toBe(renderedWhole(text));
  });

  it("a code block without a language is detected only once it is closed", () => {
    const open = "```\n{\n  \"name\": \"sorvi\",\n  \"ok\": true\n}\n";
    const view = render(<MarkdownMessage text={open} streaming />);
    const code = () => view.container.querySelector("pre code")!;
    expect(code().className).toBe("hljs");
    expect(code().querySelector("span")).toBeNull();
    act(() => view.rerender(<MarkdownMessage text={`${open}\`\`\``} streaming />));
    expect(code().className).toMatch(/^hljs language-\w+$/);
  });
});

describe("CodeBlock copy", () => {
  it("copies the code's text and shows a check for 1.5 s; a failed write changes nothing", async () => {
    vi.useFakeTimers();
    renderMarkdown("```python\nprint('hi')\n```");
    const button = screen.getByRole("button", { name: "Copy" });
    await expectCopied(button, "print('hi')\n");
    vi.mocked(navigator.clipboard.writeText).mockRejectedValueOnce(new Error("denied"));
    await act(async () => fireEvent.click(button));
    expect(button.querySelector(".lucide-copy")).not.toBeNull();
  });

  it("a block without a language class has an empty label but still shows its header", () => {
    render(
      <CodeBlock>
        <code>plain</code>
      </CodeBlock>,
    );
    expect(screen.getByTestId("code-language").textContent).toBe("");
    expect(screen.getByRole("button", { name: "Copy" })).toBeTruthy();
  });
});
