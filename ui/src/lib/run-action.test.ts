import { describe, expect, it } from "vitest";
import { setLanguage } from "../i18n";
import { useAppStore } from "../store/app-store";
import { runAction } from "./run-action";

describe("runAction", () => {
  it.each([
    ["a coded failure shows its text", { code: "busy", message: "busy: x" }, "A reply is already being generated in this chat."],
    ["a failure without a code shows the generic text", new Error("boom"), "Something went wrong."],
    ["a cancellation shows nothing", { code: "cancelled", message: "cancelled" }, null],
  ])("%s", async (_case, failure, toast) => {
    setLanguage("en");
    await expect(runAction(Promise.reject(failure))).resolves.toBeUndefined();
    expect(useAppStore.getState().toast).toBe(toast);
  });

  it("a success shows nothing", async () => {
    await runAction(Promise.resolve(1));
    expect(useAppStore.getState().toast).toBeNull();
  });
});
