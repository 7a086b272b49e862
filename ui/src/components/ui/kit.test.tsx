import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { Cpu } from "lucide-react";
import { setLanguage } from "../../i18n";
import { fakeBridge } from "../../test/fake-bridge";
import { assistant } from "../../test/fixtures";
import { AssistantAvatar, assistantLabel } from "./assistant";
import { Button } from "./button";
import { confirmAction } from "./confirm";
import { Progress, Tile } from "./display";
import { Switch } from "./input";
import { IsolatedText, splitOppositeEnd } from "./isolated-text";
import { Logo } from "./logo";
import { Modal } from "./modal";
import { Tooltip, TOOLTIP_DELAY_MS } from "./tooltip";

const BASE = import.meta.env.BASE_URL;

afterEach(() => {
  vi.useRealTimers();
});

describe("Modal", () => {
  function renderModal() {
    const onClose = vi.fn();
    render(
      <Modal open onClose={onClose} title="Title">
        <input aria-label="field" />
      </Modal>,
    );
    return onClose;
  }

  it("closes on Escape, also from a field inside it", () => {
    const onClose = renderModal();
    fireEvent.keyDown(screen.getByLabelText("field"), { key: "Escape" });
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it("closes on a press of the backdrop, not on a drag that started in the panel", () => {
    const onClose = renderModal();
    const panel = screen.getByRole("dialog");
    const backdrop = panel.parentElement!;
    fireEvent.mouseDown(panel);
    fireEvent.mouseUp(backdrop);
    fireEvent.click(backdrop);
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.mouseDown(backdrop);
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it("closes from its close button, renders nothing when closed, and stops listening", () => {
    const onClose = vi.fn();
    const { rerender } = render(<Modal open onClose={onClose} title="T" />);
    fireEvent.click(screen.getByRole("button", { name: "إغلاق" }));
    act(() => setLanguage("en"));
    expect(screen.getByRole("button", { name: "Close" })).toBeTruthy();
    expect(onClose).toHaveBeenCalledTimes(1);
    rerender(<Modal open={false} onClose={onClose} title="T" />);
    expect(screen.queryByRole("dialog")).toBeNull();
    fireEvent.keyDown(window, { key: "Escape" });
    expect(onClose).toHaveBeenCalledTimes(1);
  });
});

describe("Tooltip", () => {
  function renderAt(top: number) {
    render(
      <Tooltip label="Rename">
        <button>edit</button>
      </Tooltip>,
    );
    const wrapper = screen.getByText("edit").closest("[data-slot=tooltip-trigger]") as HTMLElement;
    wrapper.getBoundingClientRect = () =>
      ({ top, bottom: top + 20, left: 100, width: 40, height: 20, right: 140, x: 100, y: top }) as DOMRect;
    return wrapper;
  }

  it.each([
    [36, "bottom", 62],
    [37, "top", 31],
  ])("a trigger %spx from the top opens %s", (top, side, anchor) => {
    vi.useFakeTimers();
    const wrapper = renderAt(top);
    fireEvent.pointerEnter(wrapper);
    act(() => vi.advanceTimersByTime(TOOLTIP_DELAY_MS - 1));
    expect(screen.queryByRole("tooltip")).toBeNull();
    act(() => vi.advanceTimersByTime(1));
    const bubble = screen.getByRole("tooltip");
    expect(bubble.dataset.side).toBe(side);
    expect(bubble.style.top).toBe(`${anchor}px`);
    expect(bubble.style.left).toBe("120px");
    expect(screen.getByText("edit").parentElement!.getAttribute("aria-describedby")).toBe(bubble.id);
    fireEvent.pointerLeave(wrapper);
    expect(screen.queryByRole("tooltip")).toBeNull();
  });

  it("does not appear when the pointer leaves within the delay; focus shows it too", () => {
    vi.useFakeTimers();
    const wrapper = renderAt(100);
    fireEvent.pointerEnter(wrapper);
    act(() => vi.advanceTimersByTime(150));
    fireEvent.pointerLeave(wrapper);
    act(() => vi.advanceTimersByTime(500));
    expect(screen.queryByRole("tooltip")).toBeNull();
    fireEvent.focus(screen.getByText("edit"));
    act(() => vi.advanceTimersByTime(TOOLTIP_DELAY_MS));
    expect(screen.getByRole("tooltip").textContent).toBe("Rename");
  });
});

describe("confirmAction", () => {
  it.each([
    ["Yes", true],
    ["No", false],
    ["yes", false],
  ])("answers %s as %s", async (button, result) => {
    fakeBridge.answer("plugin:dialog|message", button);
    await expect(confirmAction("Delete?")).resolves.toBe(result);
    expect(fakeBridge.lastCall("plugin:dialog|message").args).toEqual({
      message: "Delete?",
      kind: "warning",
      buttons: "YesNo",
    });
  });

  it("a failing dialog is no Yes", async () => {
    fakeBridge.fail("plugin:dialog|message", "error", "dialog refused");
    await expect(confirmAction("Delete?")).resolves.toBe(false);
  });
});

describe("small components", () => {
  it("Progress clamps its value", () => {
    const { container } = render(
      <>
        <Progress value={150} />
        <Progress value={-5} />
      </>,
    );
    const bars = container.querySelectorAll<HTMLElement>("[data-slot=progress-bar]");
    expect([bars[0].style.width, bars[1].style.width]).toEqual(["100%", "0%"]);
  });

  it("Tile lights its icon on a card only while active, in a step always, and keeps the caller's classes", () => {
    const { container } = render(
      <>
        <Tile icon={Cpu} label="CPU">
          <b>idle</b>
        </Tile>
        <Tile icon={Cpu} label="CPU" active>
          busy
        </Tile>
        <Tile look="prominent" icon={Cpu} label="CPU" className="col-span-2">
          step
        </Tile>
      </>,
    );
    const tiles = [...container.querySelectorAll<HTMLElement>("[data-slot=tile]")];
    const icon = (tile: HTMLElement) => tile.querySelector("svg")!.getAttribute("class")!.split(" ");
    expect(icon(tiles[0])).toEqual(expect.arrayContaining(["size-4", "text-muted-foreground"]));
    expect(icon(tiles[1])).toContain("text-primary");
    expect(icon(tiles[2])).toEqual(expect.arrayContaining(["size-5", "text-primary"]));
    expect(tiles[0].className.split(" ")).toEqual(expect.arrayContaining(["items-start", "bg-muted/50"]));
    expect(tiles[2].className.split(" ")).toEqual(expect.arrayContaining(["items-center", "bg-muted", "col-span-2"]));
    expect(tiles[0].textContent).toBe("CPUidle");
  });

  it("Button lets the caller's height replace the size's", () => {
    render(<Button className="h-12">Go</Button>);
    expect(screen.getByRole("button").className).toContain("h-12");
    expect(screen.getByRole("button").className).not.toContain("h-9");
  });

  it("Switch reports the opposite value and holds no state", () => {
    const onChange = vi.fn();
    render(<Switch checked={false} onChange={onChange} />);
    const control = screen.getByRole("switch");
    expect(control.getAttribute("aria-checked")).toBe("false");
    fireEvent.click(control);
    fireEvent.click(control);
    expect(onChange.mock.calls).toEqual([[true], [true]]);
  });

  it("Logo shows the mark and the white monogram for dark, and can be decorative", () => {
    const { container } = render(<Logo decorative />);
    const images = [...container.querySelectorAll("img")];
    expect(images.map((i) => i.getAttribute("src"))).toEqual([
      `${BASE}brand/logos/sorvi-mark.svg`,
      `${BASE}brand/logos/sorvi-monogram-white.svg`,
    ]);
    expect(images.every((i) => i.getAttribute("alt") === "" && i.getAttribute("aria-hidden") === "true")).toBe(true);
  });

  it("Logo wordmark follows the language", () => {
    setLanguage("en");
    const { container } = render(<Logo variant="wordmark" />);
    expect(container.querySelector("img")!.getAttribute("src")).toBe(`${BASE}brand/logos/sorvi-english.svg`);
    expect(container.querySelector("img")!.getAttribute("alt")).toBe("Sorvi");
  });

  it("assistantLabel and AssistantAvatar", () => {
    expect(assistantLabel(assistant("sorvi", { name: "Sorvi", avatar: "🤖" }))).toBe("Sorvi");
    expect(assistantLabel(assistant("u1", { name: "Mine", avatar: "" }))).toBe("💬 Mine");
    expect(assistantLabel(assistant("u2", { name: "Poet", avatar: "📝" }))).toBe("📝 Poet");
    const { container } = render(<AssistantAvatar assistantId="u1" avatar="" />);
    expect(container.textContent).toBe("💬");
  });
});

describe("IsolatedText", () => {
  it("carries its own direction on the element that cuts it, and aligns with the line around it", () => {
    render(
      <div dir="rtl">
        <IsolatedText truncate data-testid="name" text="Live Library open on Saturday" />
        <IsolatedText data-testid="inline" text="مكتبة الزيتونة" />
      </div>,
    );
    const name = screen.getByTestId("name");
    expect(name.getAttribute("dir")).toBe("auto");
    expect(name.className).toMatch(/\btruncate\b.*match-parent/);
    expect(name.children).toHaveLength(0);
    expect(screen.getByTestId("inline").className).not.toMatch(/truncate/);
  });

  it.each([
    ["رحلة العائلة Family Trip Planning", ["رحلة العائلة ", "Family Trip Planning", "ltr", ""]],
    ["ملاحظات (2) Notes 2026.", ["ملاحظات (2) ", "Notes 2026.", "ltr", ""]],
    ["Meeting notes: الميزانية", ["Meeting notes: ", "الميزانية", "rtl", ""]],
    ["Notes about التعلم الآلي.txt", ["Notes about ", "التعلم الآلي", "rtl", ".txt"]],
    ["notes-ملاحظات.txt", ["notes-", "ملاحظات", "rtl", ".txt"]],
    ["Minutes in Report-تقرير.docx", ["Minutes in Report-", "تقرير", "rtl", ".docx"]],
    ["Budget (الميزانية).", ["Budget (", "الميزانية", "rtl", ")."]],
    ["تقرير Machine Learning.pdf", ["تقرير ", "Machine Learning.pdf", "ltr", ""]],
    ["تقرير الفريق.pdf", null],
    ["Budget (v2).docx", null],
    ["Trip ملاحظات then Budget", null],
    ["رحلة 2026", null],
    ["Live Library", null],
    ["", null],
  ])("a text ending in the other direction is cut in its last run: %s", (text, parts) => {
    expect(splitOppositeEnd(text)).toEqual(parts);
    render(<IsolatedText truncate data-testid="title" text={text} />);
    const title = screen.getByTestId("title");
    expect(title.textContent).toBe(text);
    const tail = title.querySelector("[dir=ltr], [dir=rtl]");
    expect(tail?.textContent ?? null).toBe(parts?.[1] ?? null);
    // What follows the run comes after it, outside its direction.
    expect(tail?.nextElementSibling?.textContent ?? "").toBe(parts?.[3] ?? "");
  });
});
