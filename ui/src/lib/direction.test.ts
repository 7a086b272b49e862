import { describe, expect, it } from "vitest";
import { isArabicText } from "./direction";

describe("isArabicText", () => {
  it.each([
    ["one Arabic and one English word of five letters (exactly half)", "مرحبا hello", true],
    ["more English than Arabic", "مرحبا hello world", false],
    ["digits and punctuation only, Arabic question mark included", "123, 4.5 ؟ !", false],
    ["empty", "", false],
    ["Arabic with digits and Latin symbols", "السعر 120$ فقط", true],
    ["Arabic presentation forms are letters but not Arabic", "ﻣﺮﺣﺒﺎ abc", false],
    ["Arabic supplement letters are not Arabic", "ݐݑݒ ab", false],
    ["another script counts as letters", "Привет مرحبا", false],
  ])("%s", (_case, text, arabic) => {
    expect(isArabicText(text)).toBe(arabic);
  });
});
