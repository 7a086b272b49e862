/** Marks the stages of opening a view on the page's performance timeline
 * (`performance.mark`, named "view:stage"), so that a profile or a bench
 * reading the timeline back sees where the time goes. With `after`, the stage
 * is also measured from that earlier stage's mark (`performance.measure`,
 * named as the mark). A stage marked again replaces its earlier mark. */
export function markStage(view: string, stage: string, after?: string): void {
  if (typeof performance === "undefined" || typeof performance.mark !== "function") return;
  const name = `${view}:${stage}`;
  performance.clearMarks(name);
  performance.mark(name);
  if (!after) return;
  performance.clearMeasures(name);
  try {
    performance.measure(name, `${view}:${after}`, name);
  } catch {
    // The earlier stage was not marked (cleared by the page, or never reached).
  }
}
