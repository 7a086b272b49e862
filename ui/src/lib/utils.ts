import { clsx, type ClassValue } from "clsx";
import { twMerge } from "tailwind-merge";

/** Joins class parts; of two utilities of the same group the later wins, so a
 * caller's class replaces a component's default. */
export function cn(...parts: ClassValue[]): string {
  return twMerge(clsx(parts));
}
