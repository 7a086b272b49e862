import { isValidElement, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { Check, Copy } from "lucide-react";
import { lookup } from "../../i18n";
import { textDirection } from "../../lib/direction";
import { useCopy } from "../../lib/use-copy";
import { cn } from "../../lib/utils";
import { TooltipButton } from "../ui/tooltip-button";
import { nodeText } from "./node-text";

const LANGUAGE_CLASS = /language-(\w+)/;
const ASCII_ONLY = /^[\x00-\x7f]*$/;

/** The language named by a code element's class ("" when none). */
export function codeLanguage(code: ReactNode): string {
  if (!isValidElement<{ className?: string }>(code)) return "";
  return LANGUAGE_CLASS.exec(code.props.className ?? "")?.[1] ?? "";
}

/** A fenced or indented code block: a header with the language and a copy
 * button over the highlighted code. Mostly Arabic code (prose in a code
 * fence) runs right to left. `text` is the code's text when the caller
 * already has it. */
export function CodeBlock({ children, text: knownText }: { children?: ReactNode; text?: string }) {
  const { t } = useTranslation();
  const [copied, copy] = useCopy();
  const language = codeLanguage(children);
  const label = language ? String(lookup(`chat.langs.${language}`, { defaultValue: language })) : "";
  const text = knownText ?? nodeText(children);
  const dir = textDirection(text);
  return (
    <div dir={dir} data-testid="code-block" className="my-2 max-w-full min-w-0 overflow-hidden rounded-[10px] border border-border">
      <div className="flex items-center justify-between bg-[#1f2428] px-3 py-1 text-xs text-gray-300">
        <span data-testid="code-language" className={cn(label && ASCII_ONLY.test(label) && "font-mono")}>
          {label}
        </span>
        <TooltipButton
          label={t("common.copy")}
          variant="ghost"
          size="icon-sm"
          className="size-auto hover:bg-transparent hover:text-white"
          onClick={() => void copy(text)}
        >
          {copied ? <Check className="size-3.5" /> : <Copy className="size-3.5" />}
        </TooltipButton>
      </div>
      <pre dir={dir}>{children}</pre>
    </div>
  );
}
