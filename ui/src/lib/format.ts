const UNITS_AR = ["بايت", "ك.ب", "م.ب", "ج.ب"];
const UNITS_EN = ["B", "KB", "MB", "GB"];

/** A byte count as text in the interface language: whole bytes and
 * kilobytes, one decimal for megabytes and gigabytes; GB is the largest unit.
 * Zero, a missing count or a non-number is zero bytes, with the unit. */
export function formatBytes(bytes: number | null | undefined, language = "ar"): string {
  const units = language === "ar" ? UNITS_AR : UNITS_EN;
  if (!bytes || typeof bytes !== "number") return `0 ${units[0]}`;
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit++;
  }
  return `${value.toFixed(unit < 2 ? 0 : 1)} ${units[unit]}`;
}

/** A catalog model's name in the interface language: its Arabic name in
 * Arabic when it has one, else its name. */
export function modelName(model: { name: string; nameAr?: string }, language: string): string {
  return language === "ar" && model.nameAr ? model.nameAr : model.name;
}

/** What an imported model carries in place of a quant: its key ends in
 * "@gguf" and its name is the name of the file it came from. */
const IMPORTED_QUANT = "gguf";

/** An imported model as every view names it: the name of the file it came
 * from, without its ".gguf". */
export function importedModelName(model: { name: string }): string {
  return model.name.replace(/\.gguf$/i, "") || model.name;
}

/** An installed model as the drop-downs and the engine name it: the name
 * its catalog entry has in the interface language (its own name when the
 * catalog does not list it), and its quant in parentheses; the name alone
 * when it has no quant. An imported model is named as the models view
 * names it, with no quant. */
export function modelLabel(
  model: { modelId: string; name: string; quant: string },
  language: string,
  catalog: readonly { id: string; name: string; nameAr?: string }[] = [],
): string {
  const entry = catalog.find((m) => m.id === model.modelId);
  if (!entry && model.quant === IMPORTED_QUANT) return importedModelName(model);
  const name = entry ? modelName(entry, language) : model.name;
  return model.quant ? `${name} (${model.quant})` : name;
}

/** The text key naming the engine's graphics backend: Metal for "metal",
 * Vulkan otherwise (the processor build is named by its own texts). */
export function backendLabelKey(backend: string) {
  return backend === "metal" ? ("models.backendMetal" as const) : ("models.backendVulkan" as const);
}

/** How a title cut in two parts (its text, then a last run of the other
 * direction) shows in its box. */
export interface TitleFit {
  /** The text before the last run: whole, cut at its end, or left out. */
  head: "whole" | "cut" | "out";
  /** The longest the last run may be, in px; it is cut at its own end when
   * wider. */
  tailRoom: number;
}

/** The narrowest a cut text before the last run is kept, in ellipses: its
 * ellipsis and a few letters of it. */
export const MIN_CUT_ELLIPSES = 3;

/** Shows a title's two parts in a box of `room` px, from their whole widths
 * and the width of an ellipsis. Both whole when they fit; else the text
 * before the last run keeps its share of the box, since its start is what
 * tells titles apart: half the box, its whole width when narrower, or all
 * that the run leaves when the run is narrower than half. Each part wider
 * than its share is cut at its own end. A box whose share for the text
 * before the run cannot hold its ellipsis and a few letters leaves that
 * text out, an ellipsis taking its place, beside the run cut to what is
 * left. No part is ever narrower than its ellipsis. */
export function fitTitleParts(room: number, head: number, tail: number, ellipsis: number): TitleFit {
  if (head + tail <= room) return { head: "whole", tailRoom: room };
  const share = Math.max(room - tail, Math.min(head, room / 2));
  if (share >= head) return { head: "whole", tailRoom: room - head };
  if (share < MIN_CUT_ELLIPSES * ellipsis) return { head: "out", tailRoom: Math.max(0, room - ellipsis) };
  return { head: "cut", tailRoom: tail <= room - share ? room : room - share };
}
