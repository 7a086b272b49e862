import { act, fireEvent } from "@testing-library/react";
import { expect, vi } from "vitest";

/** Clicks a copy button (with fake timers on) and checks that `text` was
 * written and that the check icon shows for 1.5 s. */
export async function expectCopied(button: HTMLElement, text: string): Promise<void> {
  await act(async () => fireEvent.click(button));
  expect(navigator.clipboard.writeText).toHaveBeenLastCalledWith(text);
  expect(button.querySelector(".lucide-check")).not.toBeNull();
  act(() => vi.advanceTimersByTime(1499));
  expect(button.querySelector(".lucide-check")).not.toBeNull();
  act(() => vi.advanceTimersByTime(1));
  expect(button.querySelector(".lucide-copy")).not.toBeNull();
}
