import { useTranslation } from "react-i18next";
import { FileText, Trash } from "lucide-react";
import { errorFromLine, failureText } from "../../api/errors";
import type { DocumentInfo } from "../../api/types";
import { Badge, Spinner } from "../../components/ui/display";
import { IsolatedText } from "../../components/ui/isolated-text";
import { TooltipButton } from "../../components/ui/tooltip-button";
import { formatBytes } from "../../lib/format";
import { keywordOnly } from "./knowledge-events";

/** One document: its name, size, chunks and state, and its delete button. */
export function DocumentRow({ doc, lang, onDelete }: { doc: DocumentInfo; lang: string; onDelete: () => void }) {
  const { t } = useTranslation();
  return (
    <div data-testid="document-row" data-doc-id={doc.id} data-status={doc.status} className="flex items-center gap-3 px-3 py-2">
      <FileText className="size-4 shrink-0 text-muted-foreground" />
      <div className="min-w-0 flex-1">
        <IsolatedText truncate data-testid="document-name" className="text-sm" text={doc.name} />
        <div data-testid="document-meta" className="text-xs text-muted-foreground">
          {`${formatBytes(doc.sizeBytes, lang)} · ${t("knowledge.chunks", { count: doc.chunkCount })}`}
          {keywordOnly(doc) ? ` · ${t("knowledge.keywordOnly")}` : null}
        </div>
        {doc.error ? (
          <div data-testid="document-error" className="text-xs text-danger">
            <p>{failureText(errorFromLine(doc.error)).text}</p>
            <IsolatedText truncate data-testid="document-error-detail" title={doc.error} className="opacity-70" text={doc.error} />
          </div>
        ) : null}
      </div>
      {doc.status === "processing" ? <Spinner className="text-primary" /> : null}
      {doc.status === "error" ? <Badge tone="danger">{t("knowledge.error")}</Badge> : null}
      {doc.status === "ready" ? <Badge tone="primary">{t("knowledge.ready")}</Badge> : null}
      <TooltipButton label={t("common.delete")} variant="ghost" size="icon-sm" data-testid="document-delete" onClick={onDelete}>
        <Trash className="size-3.5" />
      </TooltipButton>
    </div>
  );
}
