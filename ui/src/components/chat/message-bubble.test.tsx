import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import type { Citation } from "../../api/types";
import { setLanguage } from "../../i18n";
import { expectCopied } from "../../test/copy-button";
import { fakeBridge } from "../../test/fake-bridge";
import { MessageBubble } from "./message-bubble";

const citations: Citation[] = [
  { index: 1, documentId: "d1", documentName: "report.pdf", page: 4, snippet: "النص الأول" },
  { index: 2, documentId: "w1", documentName: "Weather", page: null, snippet: "Sunny", url: "HTTPS://example.com/w" },
  { index: 3, documentId: "d2", documentName: "notes.md", page: null, snippet: "x", url: "javascript:alert(1)" },
];

beforeEach(() => {
  setLanguage("en");
});

describe("MessageBubble", () => {
  it("a user message is plain text with its line breaks, without actions", () => {
    render(<MessageBubble role="user" content={"**not bold**\n  line two"} />);
    const bubble = screen.getByTestId("message");
    expect(bubble.querySelector("strong")).toBeNull();
    expect(bubble.textContent).toBe("**not bold**\n  line two");
    expect(bubble.firstElementChild!.getAttribute("dir")).toBe("auto");
    expect(screen.queryByRole("button")).toBeNull();
  });

  it.each([
    [12.345, "12.3 tok/s"],
    [0, "0.0 tok/s"],
    [null, null],
  ])("speed %s shows %s", (tokensPerSec, text) => {
    render(<MessageBubble role="assistant" content="Hi" tokensPerSec={tokensPerSec} />);
    expect(screen.queryByText(/tok\/s/)?.textContent ?? null).toBe(text);
  });

  it("while streaming: caret, no copy or regenerate; reasoning reads Thinking until content arrives", () => {
    const onRegenerate = vi.fn();
    const { rerender } = render(
      <MessageBubble role="assistant" content="" reasoning="let me see" streaming onRegenerate={onRegenerate} />,
    );
    expect(screen.getByTestId("message-content").className).toContain("typing-caret");
    expect(screen.getByRole("button", { name: /Thinking/ })).toBeTruthy();
    expect(screen.queryByTestId("reasoning")).toBeNull();
    expect(screen.queryByRole("button", { name: "Copy" })).toBeNull();
    rerender(<MessageBubble role="assistant" content="Hi" reasoning="let me see" streaming onRegenerate={onRegenerate} />);
    fireEvent.click(screen.getByRole("button", { name: /Show reasoning/ }));
    expect(screen.getByTestId("reasoning").textContent).toBe("let me see");
    expect(screen.queryByRole("button", { name: "Regenerate" })).toBeNull();
  });

  it.each([
    ["an English paragraph after another", "First one.\n\nThe second **one** ends here", "P", "The second one ends here"],
    ["a word in bold at the end", "Ends in **bold**", "STRONG", "bold"],
    ["a list", "Steps:\n\n- one\n- two", "LI", "two"],
    ["an Arabic reply", "مرحبا بك.\n\nكيف حالك", "P", "كيف حالك"],
    ["a code block", "Run:\n\n```sh\nls -l\n", "CODE", "ls -l\n"],
  ])("while streaming, the caret follows the last text of %s, in its line", (_case, content, tag, text) => {
    const { rerender } = render(<MessageBubble role="assistant" content={content} streaming />);
    const carets = screen.getByTestId("message-content").querySelectorAll("[data-caret]");
    expect([...carets].map((e) => [e.tagName, e.textContent])).toEqual([[tag, text]]);
    rerender(<MessageBubble role="assistant" content={`${content} more`} streaming />);
    expect(screen.getByTestId("message-content").querySelectorAll("[data-caret]")).toHaveLength(1);
    rerender(<MessageBubble role="assistant" content={content} />);
    expect(screen.getByTestId("message").querySelectorAll("[data-caret]")).toHaveLength(0);
  });

  it("while streaming without text yet, the caret stands alone", () => {
    render(<MessageBubble role="assistant" content="" reasoning="hmm" streaming />);
    expect(screen.getByTestId("message-content").hasAttribute("data-caret")).toBe(true);
  });

  it("finished: copies the Markdown source, offers regenerate, shows the web search line", async () => {
    vi.useFakeTimers();
    const onRegenerate = vi.fn();
    render(
      <MessageBubble role="assistant" content="**Hi**" reasoning="r" webQuery="weather riyadh" onRegenerate={onRegenerate} />,
    );
    expect(screen.getByTestId("message-content").className).not.toContain("typing-caret");
    expect(screen.getByText("Searched: weather riyadh")).toBeTruthy();
    await expectCopied(screen.getByRole("button", { name: "Copy" }), "**Hi**");
    fireEvent.click(screen.getByRole("button", { name: "Regenerate" }));
    expect(onRegenerate).toHaveBeenCalledTimes(1);
  });

  it("sources: closed at first; open, pages and only web addresses, which open in the browser", async () => {
    fakeBridge.fail("plugin:opener|open_url", "error", "refused");
    render(<MessageBubble role="assistant" content="x" citations={citations} />);
    const toggle = screen.getByRole("button", { name: "Sources (3)" });
    expect(screen.queryByText("report.pdf", { exact: false })).toBeNull();
    fireEvent.click(toggle);
    const items = screen.getAllByRole("listitem");
    expect(items.map((item) => item.firstElementChild!.textContent)).toEqual([
      "[1] report.pdf · page 4",
      "[2] Weather",
      "[3] notes.md",
    ]);
    expect(screen.queryByText("javascript:alert(1)")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "HTTPS://example.com/w" }));
    await waitFor(() =>
      expect(fakeBridge.lastCall("plugin:opener|open_url").args).toEqual({ url: "HTTPS://example.com/w" }),
    );
    expect(items[0].querySelector("p")!.getAttribute("dir")).toBe("auto");
  });

  it("no sources box for an empty list", () => {
    render(<MessageBubble role="assistant" content="x" />);
    expect(screen.queryByTestId("sources")).toBeNull();
  });
});
