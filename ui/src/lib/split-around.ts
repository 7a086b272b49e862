const MARK = "\u0000";

/** Splits a text built around one value (a translation with one placeholder)
 * into the parts before and after the value, so that the value can sit in
 * an element of its own: isolated from the surrounding direction, or cut
 * with an ellipsis on its own. */
export function splitAround(build: (value: string) => string): [string, string] {
  const text = build(MARK);
  const at = text.indexOf(MARK);
  return at < 0 ? [text, ""] : [text.slice(0, at), text.slice(at + MARK.length)];
}
