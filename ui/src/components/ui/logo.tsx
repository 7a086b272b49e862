import { useTranslation } from "react-i18next";
import { cn } from "../../lib/utils";

const LOGOS = `${import.meta.env.BASE_URL}brand/logos/`;

type Pair = readonly [light: string, dark: string];

const IMAGES: Record<string, Pair> = {
  mark: ["sorvi-mark.svg", "sorvi-monogram-white.svg"],
  bilingual: ["sorvi-bilingual.svg", "sorvi-bilingual-reversed.svg"],
  reversed: ["sorvi-bilingual-reversed.svg", "sorvi-bilingual-reversed.svg"],
  english: ["sorvi-english.svg", "sorvi-english.svg"],
  arabic: ["sorvi-arabic.svg", "sorvi-arabic.svg"],
  "monochrome-ink": ["sorvi-monogram-ink.svg", "sorvi-monogram-white.svg"],
  "monochrome-white": ["sorvi-monogram-white.svg", "sorvi-monogram-white.svg"],
  "monochrome-teal": ["sorvi-monogram-teal.svg", "sorvi-monogram-teal.svg"],
};

function imagesFor(variant: string, mono: string, language: string): [string, Pair] {
  let name = variant;
  if (name === "wordmark") name = language === "en" || language.startsWith("en") ? "english" : "arabic";
  if (name === "monochrome") name = `monochrome-${mono}`;
  const pair = IMAGES[name];
  if (!pair) return ["other", [IMAGES.mark[0], IMAGES.mark[0]]];
  return [name, pair];
}

export type LogoVariant =
  | "mark"
  | "wordmark"
  | "bilingual"
  | "reversed"
  | "english"
  | "arabic"
  | "monochrome";

/** The brand image; with separate light and dark artwork both are rendered
 * and the dark-mode rule shows one of them. */
export function Logo({
  variant = "mark",
  mono = "ink",
  className,
  alt,
  decorative = false,
}: {
  variant?: LogoVariant | string;
  mono?: "ink" | "white" | "teal" | string;
  className?: string;
  alt?: string;
  decorative?: boolean;
}) {
  const { i18n } = useTranslation();
  const [name, [light, dark]] = imagesFor(variant, mono, i18n.resolvedLanguage ?? i18n.language);
  const text = decorative
    ? ""
    : (alt ?? (name === "english" ? "Sorvi" : name === "arabic" ? "سورفي" : "Sorvi | سورفي"));
  const image = (file: string, extra?: string) => (
    <img
      src={LOGOS + file}
      alt={text}
      aria-hidden={decorative || undefined}
      draggable={false}
      data-slot="logo"
      className={cn("h-8 w-auto max-w-full object-contain", extra, className)}
    />
  );
  if (light === dark) return image(light);
  return (
    <span className="inline-flex">
      {image(light, "dark:hidden")}
      {image(dark, "hidden dark:block")}
    </span>
  );
}
