import { useState } from "react";
import { useTranslation } from "react-i18next";
import { BookOpen } from "lucide-react";
import type { Citation } from "../../api/types";
import { openUrl } from "../../shell";
import { IsolatedText } from "../ui/isolated-text";
import { DisclosureButton } from "./disclosure-button";

const WEB_ADDRESS = /^https?:\/\//i;

/** The sources of an answer, in a box that starts closed. A web source
 * offers its address, which opens in the system's browser. */
export function SourcesList({ citations }: { citations: Citation[] }) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  if (citations.length === 0) return null;
  return (
    <div data-testid="sources" className="mt-2 rounded-lg border border-border bg-muted/50 text-xs">
      <DisclosureButton open={open} onToggle={() => setOpen((value) => !value)} className="w-full gap-1.5 px-3 py-2">
        <BookOpen className="size-3.5" />
        <span className="flex-1 text-start">{t("chat.sources", { count: citations.length })}</span>
      </DisclosureButton>
      {open ? (
        <ol className="flex flex-col gap-2 px-3 pb-3">
          {citations.map((citation) => (
            <li key={citation.index} className="rounded-md bg-card p-2">
              <div className="font-medium">
                [{citation.index}] <IsolatedText text={citation.documentName} />
                {citation.page !== null ? (
                  <span className="text-muted-foreground"> · {t("chat.page", { page: citation.page })}</span>
                ) : null}
              </div>
              {citation.url && WEB_ADDRESS.test(citation.url) ? (
                <button
                  type="button"
                  dir="ltr"
                  className="block w-full cursor-pointer truncate text-left text-primary underline"
                  // A failure to open the address is ignored: the address stays on
                  // screen and the page has nothing to add.
                  onClick={() => void openUrl(citation.url!).catch(() => {})}
                >
                  {citation.url}
                </button>
              ) : null}
              {/* A passage keeps its line breaks and each line takes its own
                  direction, so an English line's full stop stays at its end
                  beside Arabic lines. */}
              <p dir="auto" className="leading-relaxed whitespace-pre-line text-muted-foreground [unicode-bidi:plaintext]">
                {citation.snippet}
              </p>
            </li>
          ))}
        </ol>
      ) : null}
    </div>
  );
}
