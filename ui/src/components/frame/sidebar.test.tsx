import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import { setLanguage } from "../../i18n";
import { useAppStore } from "../../store/app-store";
import { fakeBridge } from "../../test/fake-bridge";
import { nextFrame } from "../../test/frames";
import { assistant, conversation, drawnRuns, LATIN_ARABIC_FILE_NAMES } from "../../test/fixtures";
import { Sidebar } from "./sidebar";

const conversations = [
  conversation("a", "Trip to Jeddah", { assistantId: "u1" }),
  conversation("b", "Budget notes"),
  conversation("c", ""),
];

function setUp() {
  setLanguage("en");
  useAppStore.setState({ conversations, activeId: "a", view: "chat", assistants: [assistant("u1", { avatar: "🧭" })] });
  render(<Sidebar />);
}

const titles = () => screen.queryAllByTestId("conversation-row").map((row) => row.textContent);

describe("Sidebar", () => {
  it.each([
    ["   ", ["🧭Trip to Jeddah", "💬Budget notes", "💬Untitled chat"]],
    ["JEDDAH", ["🧭Trip to Jeddah"]],
    ["dget", ["💬Budget notes"]],
    ["nothing", []],
  ])("search %j shows %j", (text, expected) => {
    setUp();
    fireEvent.change(screen.getByPlaceholderText("Search chats"), { target: { value: text } });
    expect(titles()).toEqual(expected);
    if (expected.length === 0) expect(screen.getByText("No chats")).toBeTruthy();
  });

  it("a title is cut by the element that carries its own direction, in either script", () => {
    setUp();
    for (const row of screen.getAllByTestId("conversation-row")) {
      const cut = [...row.querySelectorAll(".truncate")];
      expect(cut).toHaveLength(1);
      expect(cut[0].getAttribute("dir")).toBe("auto");
      expect(cut[0].textContent).toBe(row.querySelector("[data-testid=conversation-title]")!.textContent);
    }
  });

  it("highlights the open conversation only in the chat view", () => {
    setUp();
    const row = () => screen.getAllByTestId("conversation-row")[0];
    expect(row().getAttribute("aria-current")).toBe("page");
    act(() => useAppStore.setState({ view: "models" }));
    expect(row().getAttribute("aria-current")).toBeNull();
  });

  it("a blank rename leaves the title; clicking in the edit field does not open the row", async () => {
    setUp();
    fireEvent.click(screen.getAllByRole("button", { name: "Rename" })[1]);
    const input = screen.getByDisplayValue("Budget notes");
    fireEvent.click(input);
    fireEvent.change(input, { target: { value: "   " } });
    fireEvent.keyDown(input, { key: "Enter" });
    await waitFor(() => expect(screen.queryByDisplayValue("   ")).toBeNull());
    expect(fakeBridge.calls).toEqual([]);
  });

  it("a rename commits the trimmed title; Escape leaves edit mode", async () => {
    fakeBridge.answer("rename_conversation", null).answer("list_conversations", conversations);
    setUp();
    fireEvent.click(screen.getAllByRole("button", { name: "Rename" })[1]);
    fireEvent.change(screen.getByDisplayValue("Budget notes"), { target: { value: "  Budget 2026 " } });
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    await waitFor(() => expect(fakeBridge.lastCall("rename_conversation").args).toEqual({ id: "b", title: "Budget 2026" }));
    fireEvent.click(screen.getAllByRole("button", { name: "Rename" })[0]);
    fireEvent.keyDown(screen.getByDisplayValue("Trip to Jeddah"), { key: "Escape" });
    expect(screen.queryByDisplayValue("Trip to Jeddah")).toBeNull();
  });

  it("deletes only after a Yes", async () => {
    fakeBridge.answer("plugin:dialog|message", "No").answer("delete_conversation", null);
    setUp();
    fireEvent.click(screen.getAllByRole("button", { name: "Delete" })[1]);
    await waitFor(() => expect(fakeBridge.callsOf("plugin:dialog|message")).toHaveLength(1));
    expect(fakeBridge.lastCall("plugin:dialog|message").args.message).toBe("Delete this chat and its files?");
    expect(fakeBridge.callsOf("delete_conversation")).toHaveLength(0);
    fakeBridge.answer("plugin:dialog|message", "Yes");
    fireEvent.click(screen.getAllByRole("button", { name: "Delete" })[1]);
    await waitFor(() => expect(titles()).toHaveLength(2));
    expect(fakeBridge.lastCall("delete_conversation").args).toEqual({ id: "b" });
  });

  it("a row opens its conversation; a navigation button opens its view", async () => {
    fakeBridge.answer("get_messages", []);
    setUp();
    fireEvent.click(screen.getByText("Budget notes"));
    await waitFor(() => expect(useAppStore.getState().activeId).toBe("b"));
    fireEvent.click(screen.getByRole("button", { name: "Settings" }));
    expect(useAppStore.getState().view).toBe("settings");
    fireEvent.click(screen.getByRole("button", { name: "Models" }));
    expect(useAppStore.getState().view).toBe("models");
    expect(screen.getByRole("button", { name: "Models" }).getAttribute("aria-current")).toBe("page");
  });

  it("is used from the keyboard: Tab reaches each row's title, rename and delete; Enter opens and renames", async () => {
    fakeBridge
      .answer("get_messages", [])
      .answer("rename_conversation", null)
      .answer("list_conversations", conversations)
      .answer("plugin:dialog|message", "No");
    const user = userEvent.setup();
    setUp();
    screen.getByPlaceholderText("Search chats").focus();
    await user.tab();
    expect(document.activeElement!.textContent).toBe("Trip to Jeddah");
    await user.tab();
    expect(document.activeElement!.getAttribute("aria-label")).toBe("Rename");
    await user.tab();
    expect(document.activeElement!.getAttribute("aria-label")).toBe("Delete");
    await user.keyboard("{Enter}");
    await waitFor(() => expect(fakeBridge.callsOf("plugin:dialog|message")).toHaveLength(1));
    await user.tab();
    expect(document.activeElement!.textContent).toBe("Budget notes");
    await user.keyboard("{Enter}");
    await waitFor(() => expect(useAppStore.getState().activeId).toBe("b"));
    await user.tab();
    await user.keyboard("{Enter}");
    const field = screen.getByDisplayValue("Budget notes");
    expect(document.activeElement).toBe(field);
    await user.keyboard("{Control>}a{/Control}Budget 2026{Enter}");
    await waitFor(() => expect(fakeBridge.lastCall("rename_conversation").args).toEqual({ id: "b", title: "Budget 2026" }));
  });

  it("a failed delete shows the reason as a toast and keeps the row", async () => {
    fakeBridge.answer("plugin:dialog|message", "Yes").fail("delete_conversation", "db", "db: locked");
    setUp();
    fireEvent.click(screen.getAllByRole("button", { name: "Delete" })[1]);
    await waitFor(() => expect(useAppStore.getState().toast).toBe("Database error."));
    expect(titles()).toHaveLength(3);
  });
});

describe("Sidebar with a long history", () => {
  const many = Array.from({ length: 2000 }, (_, i) => conversation(`c${i}`, `Chat number ${i}`));
  const scrollList = (top: number) => {
    const list = screen.getByTestId("conversation-list");
    list.scrollTop = top;
    fireEvent.scroll(list);
  };

  function setUpMany() {
    setLanguage("en");
    useAppStore.setState({ conversations: many, activeId: "c0", view: "chat", assistants: [] });
    render(<Sidebar />);
  }

  it("draws only the rows in sight, newest first, and others as the list scrolls", () => {
    setUpMany();
    const drawn = titles();
    expect(drawn[0]).toBe("💬Chat number 0");
    expect(drawn.length).toBeGreaterThan(10);
    expect(drawn.length).toBeLessThan(40);
    act(() => scrollList(42 * 1000));
    expect(titles()).toContain("💬Chat number 1000");
    expect(titles()).not.toContain("💬Chat number 0");
  });

  it("search reaches a conversation far down the list, and a new search of as many rows shows its own", () => {
    setUpMany();
    const search = screen.getByPlaceholderText("Search chats");
    fireEvent.change(search, { target: { value: "number 1999" } });
    expect(titles()).toEqual(["💬Chat number 1999"]);
    fireEvent.change(search, { target: { value: "number 1998" } });
    expect(titles()).toEqual(["💬Chat number 1998"]);
  });

  it("rows have one height and sit one row and gap apart without being measured", () => {
    setUpMany();
    act(() => scrollList(42 * 500));
    const placed = screen.getByTestId("conversation-list").querySelectorAll("li");
    for (const li of placed) {
      expect(li.style.height).toBe("40px");
      expect(li.style.transform).toBe(`translateY(${42 * Number(li.dataset.index)}px)`);
    }
    expect([...placed].map((li) => li.textContent)).toContain("💬Chat number 500");
  });

  // The start loads the newest conversations only; the sidebar draws them,
  // then loads the whole list: after the frame that draws them, or, in a
  // window that draws no frames, after a short wait.
  it.each([
    ["the frame that draws the first rows", () => nextFrame()],
    ["no frame at all", () => vi.advanceTimersByTime(500)],
  ])("the whole list follows the newest rows after %s", async (_, comes) => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    fakeBridge.answer("list_conversations", many);
    setLanguage("en");
    useAppStore.setState({ conversations: many.slice(0, 60), conversationsPartial: true, activeId: null, view: "chat" });
    render(<Sidebar />);
    const told = () => [...screen.getByTestId("conversation-list").querySelectorAll("li")].map((li) => li.getAttribute("aria-setsize"));
    expect(titles()[0]).toBe("💬Chat number 0");
    // Rows of a list not loaded whole do not tell a size they do not know.
    expect(new Set(told())).toEqual(new Set(["-1"]));
    vi.advanceTimersByTime(100);
    expect(fakeBridge.callsOf("list_conversations")).toHaveLength(0);
    await act(async () => {
      comes();
      vi.advanceTimersByTime(0);
    });
    expect(fakeBridge.callsOf("list_conversations")).toEqual([{ cmd: "list_conversations", args: {} }]);
    expect(useAppStore.getState().conversationsPartial).toBe(false);
    expect(new Set(told())).toEqual(new Set(["2000"]));
    fireEvent.change(screen.getByPlaceholderText("Search chats"), { target: { value: "number 1999" } });
    expect(titles()).toEqual(["💬Chat number 1999"]);
    // Loaded whole, the list is not asked for again.
    await act(async () => {
      nextFrame();
      vi.advanceTimersByTime(1000);
    });
    expect(fakeBridge.callsOf("list_conversations")).toHaveLength(1);
  });

  it("a row being renamed keeps its field and what was typed while it is scrolled out of sight", () => {
    setUpMany();
    fireEvent.click(screen.getAllByRole("button", { name: "Rename" })[1]);
    const input = screen.getByDisplayValue("Chat number 1");
    act(() => input.focus());
    fireEvent.change(input, { target: { value: "Renamed" } });
    act(() => scrollList(42 * 1500));
    expect(titles()).toContain("💬Chat number 1500");
    expect(screen.getByDisplayValue("Renamed")).toBe(document.activeElement);
  });
});

describe("Sidebar titles named by a file", () => {
  it("a title of Latin then an Arabic word draws its extension after the word, in the title's direction", () => {
    setLanguage("en");
    const named = LATIN_ARABIC_FILE_NAMES.map(([name], i) => conversation(`f${i}`, name));
    useAppStore.setState({ conversations: named, activeId: null, view: "chat", assistants: [] });
    render(<Sidebar />);
    expect(screen.getAllByTestId("conversation-title").map(drawnRuns)).toEqual(
      LATIN_ARABIC_FILE_NAMES.map(([, runs]) => runs),
    );
  });
});
