const UNITS_AR = ["بايت", "ك.ب", "م.ب", "ج.ب"];
const UNITS_EN = ["B", "KB", "MB", "GB"];

/** A byte count as text in the interface language: whole bytes and
 * kilobytes, one decimal for megabytes and gigabytes; GB is the largest unit.
 * Zero, a missing count or a non-number gives "0". */
export function formatBytes(bytes: number | null | undefined, language = "ar"): string {
  if (!bytes || typeof bytes !== "number") return "0";
  const units = language === "ar" ? UNITS_AR : UNITS_EN;
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit++;
  }
  return `${value.toFixed(unit < 2 ? 0 : 1)} ${units[unit]}`;
}
