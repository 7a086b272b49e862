import { act, fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import type { ChatEvent } from "../../api/types";
import { setLanguage } from "../../i18n";
import { textDirection } from "../../lib/direction";
import { useAppStore } from "../../store/app-store";
import { controlledStream, fakeBridge } from "../../test/fake-bridge";
import { assistant, conversation, message } from "../../test/fixtures";
import { nextFrame } from "../../test/frames";
import { ChatPage } from "./chat-page";

// Each Markdown render of a message asks the direction of its whole text.
vi.mock("../../lib/direction", async (original) => {
  const real = await original<typeof import("../../lib/direction")>();
  return { ...real, textDirection: vi.fn(real.textDirection) };
});

const words = (i: number) => `Reply ${i}: ${"some words of an answer ".repeat(12)}with $x_{${i}}^2$ and **bold**.`;
const long = Array.from({ length: 800 }, (_, i) =>
  i % 2 === 0 ? message(`q${i}`, "A", "user", `Question ${i}`) : message(`r${i}`, "A", "assistant", words(i)),
);

function open(messages = long) {
  vi.mocked(textDirection).mockClear();
  setLanguage("en");
  fakeBridge.answer("list_documents", []);
  useAppStore.setState({
    assistants: [assistant("sorvi", { name: "Sorvi" })],
    conversations: [conversation("A", "Long")],
    activeId: "A",
    messages,
  });
  render(<ChatPage />);
}

const shownTexts = () => screen.queryAllByTestId("message").map((m) => m.textContent ?? "");
const region = () => screen.getByTestId("message-list");
const renders = (text: string) => vi.mocked(textDirection).mock.calls.filter(([t]) => t === text).length;

describe("a long conversation", () => {
  it("opens at its end and draws only the messages in sight", () => {
    open();
    const shown = shownTexts();
    expect(shown.length).toBeGreaterThan(5);
    expect(shown.length).toBeLessThan(40);
    expect(shown.at(-1)).toContain("Reply 799:");
    const el = region();
    expect(el.scrollTop).toBe(el.scrollHeight - el.clientHeight);
  });

  it("draws earlier messages when scrolled up and leaves the place alone while a reply streams", () => {
    const reply = controlledStream<ChatEvent>("send_message");
    open();
    act(() => {
      region().scrollTop = 0;
      fireEvent.scroll(region());
    });
    expect(shownTexts()[0]).toBe("Question 0");
    fireEvent.change(screen.getByTestId("composer-input"), { target: { value: "more" } });
    fireEvent.keyDown(screen.getByTestId("composer-input"), { key: "Enter" });
    act(() => reply.emit({ type: "content", delta: "new text" }));
    act(nextFrame);
    expect(region().scrollTop).toBe(0);
    expect(shownTexts()[0]).toBe("Question 0");
  });

  it("renders a stored message's Markdown once: not again while a reply streams or when it is stored", () => {
    const reply = controlledStream<ChatEvent>("send_message");
    open();
    const last = words(799);
    expect(renders(last)).toBe(1);
    fireEvent.change(screen.getByTestId("composer-input"), { target: { value: "more" } });
    fireEvent.keyDown(screen.getByTestId("composer-input"), { key: "Enter" });
    act(() => reply.emit({ type: "userMessage", message: message("q800", "A", "user", "more") }));
    for (const delta of ["one ", "two ", "three"]) {
      act(() => reply.emit({ type: "content", delta }));
      act(nextFrame);
    }
    act(() => reply.emit({ type: "done", message: message("r801", "A", "assistant", "one two three") }));
    expect(shownTexts().at(-1)).toContain("one two three");
    expect(renders(last)).toBe(1);
    expect(renders(words(797))).toBe(1);
  });
});

describe("a long conversation by keyboard and screen reader", () => {
  const rowOf = (element: Element) => Number(element.closest("[data-index]")!.getAttribute("data-index"));
  const drawnPlaces = () => [...region().querySelectorAll("[data-index]")].map((row) => Number(row.getAttribute("data-index")));
  const scrollTo = (top: number) =>
    act(() => {
      region().scrollTop = top;
      fireEvent.scroll(region());
    });

  it("drawn messages tell their place in the whole conversation", () => {
    open();
    const rows = [...region().querySelectorAll("[data-index]")];
    expect(rows.length).toBeGreaterThan(3);
    for (const row of rows) {
      expect(row.getAttribute("aria-posinset")).toBe(String(Number(row.getAttribute("data-index")) + 1));
      expect(row.getAttribute("aria-setsize")).toBe("800");
    }
    expect(region().querySelector("[role=list]")).not.toBeNull();
  });

  it("keeps the message with the focus and its neighbours drawn, so Tab and Shift+Tab find theirs", () => {
    open();
    scrollTo(0);
    const copies = screen.getAllByRole("button", { name: "Copy" });
    const last = copies[copies.length - 1];
    const place = rowOf(last);
    act(() => last.focus());
    expect(drawnPlaces()).toContain(place + 1);
    scrollTo(40 * 400);
    // The next reply stands two rows on, past the user's question.
    expect(drawnPlaces()).toEqual(expect.arrayContaining([place - 2, place - 1, place, place + 1, place + 2]));
    expect(document.activeElement).toBe(last);
    // The places stay in order, so the next Tab goes to the next message.
    expect(drawnPlaces()).toEqual([...drawnPlaces()].sort((a, b) => a - b));
  });

  it("keeps a clicked message drawn while it is scrolled away; the list itself takes the focus", () => {
    open();
    scrollTo(0);
    const text = screen.getByText("Question 0");
    fireEvent.pointerDown(text);
    scrollTo(40 * 400);
    expect(screen.getByText("Question 0")).toBe(text);
    expect(region().tabIndex).toBe(0);
  });
});
