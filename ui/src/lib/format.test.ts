import { describe, expect, it } from "vitest";
import { fitTitleParts, formatBytes, modelLabel } from "./format";
import { cn } from "./utils";

describe("formatBytes", () => {
  it.each([
    [0, "en", "0 B"],
    [undefined, "en", "0 B"],
    [Number.NaN, "ar", "0 بايت"],
    [1023, "en", "1023 B"],
    [1024, "en", "1 KB"],
    [1536, "en", "2 KB"],
    [1_572_864, "en", "1.5 MB"],
    [2_500_000_000, "en", "2.3 GB"],
    [1_099_511_627_776, "en", "1024.0 GB"],
    [2048, "ar", "2 ك.ب"],
    [512, "ar", "512 بايت"],
    [1_572_864, "ar", "1.5 م.ب"],
    [3 * 1024 ** 3, "ar", "3.0 ج.ب"],
    [1024, "fr", "1 KB"],
  ])("%s in %s is %s", (bytes, language, text) => {
    expect(formatBytes(bytes, language)).toBe(text);
  });

  it("defaults to Arabic units", () => {
    expect(formatBytes(2048)).toBe("2 ك.ب");
  });
});

describe("modelLabel", () => {
  const catalog = [
    { id: "tiny", name: "Tiny Chat", nameAr: "محادثة صغيرة" },
    { id: "plain", name: "Plain" },
  ];
  it.each([
    ["chat-4b", "Q4_K_M", "ar", "chat-4b (Q4_K_M)"],
    ["mine.gguf", "", "en", "mine.gguf"],
    ["نموذج", "Q8_0", "en", "نموذج (Q8_0)"],
    ["tiny", "Q8_0", "ar", "محادثة صغيرة (Q8_0)"],
    ["tiny", "Q8_0", "en", "Tiny Chat (Q8_0)"],
    ["plain", "Q4", "ar", "Plain (Q4)"],
  ])("%s with quant %j in %s is %s", (modelId, quant, language, label) => {
    expect(modelLabel({ modelId, name: modelId, quant }, language, catalog)).toBe(label);
  });
  it.each([
    ["نموذج طويل.gguf", "نموذج طويل"],
    ["Mixed.Case.GGUF", "Mixed.Case"],
    [".gguf", ".gguf"],
  ])("an imported %s is named %s, with no quant", (name, label) => {
    expect(modelLabel({ modelId: "custom-x", name, quant: "gguf" }, "ar", catalog)).toBe(label);
  });
});

describe("cn", () => {
  it("lets a later utility of the same group win", () => {
    expect(cn("h-9 px-4", false && "hidden", "h-12")).toBe("px-4 h-12");
  });
});

describe("fitTitleParts", () => {
  // A box, the whole widths of the text before the last run and of the run,
  // and an ellipsis 10 px wide.
  it.each([
    ["both fit", 300, 120, 80, { head: "whole", tailRoom: 300 }],
    ["both fit exactly", 200, 120, 80, { head: "whole", tailRoom: 200 }],
    ["the head cut, the run whole within half the box", 180, 120, 80, { head: "cut", tailRoom: 180 }],
    ["the head keeps half the box beside a wider run", 110, 120, 80, { head: "cut", tailRoom: 55 }],
    ["100 px beside a run of 95 px", 100, 120, 95, { head: "cut", tailRoom: 50 }],
    ["a long head and a long run share the box", 200, 260, 320, { head: "cut", tailRoom: 100 }],
    ["a short head whole beside a run wider than the box", 100, 40, 300, { head: "whole", tailRoom: 60 }],
    ["a head narrower than its least cut stays whole", 40, 20, 300, { head: "whole", tailRoom: 20 }],
    ["half the box too narrow for the head's least cut", 50, 120, 80, { head: "out", tailRoom: 40 }],
    ["a box narrower than an ellipsis", 6, 40, 300, { head: "out", tailRoom: 0 }],
    ["a short head that fits whole", 100, 12, 88, { head: "whole", tailRoom: 100 }],
  ])("%s", (_, room, head, tail, fit) => {
    expect(fitTitleParts(room, head, tail, 10)).toEqual(fit);
  });
});
