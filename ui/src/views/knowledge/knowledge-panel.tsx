import { useCallback, useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { Upload } from "lucide-react";
import { api } from "../../api/commands";
import type { DocumentInfo } from "../../api/types";
import { Button } from "../../components/ui/button";
import { Spinner } from "../../components/ui/display";
import { toastFailure } from "../../lib/run-action";
import { DocumentRow } from "./document-row";
import { chooseDocuments, knowledgeEventHandler, withDocumentFirst } from "./knowledge-events";

/** One assistant's documents, with an upload for it. */
export function KnowledgePanel({ assistantId }: { assistantId: string }) {
  const { t, i18n } = useTranslation();
  const [documents, setDocuments] = useState<DocumentInfo[]>([]);
  const [uploading, setUploading] = useState(false);
  const [embedded, setEmbedded] = useState<number | null>(null);

  const load = useCallback(
    () => api.listDocuments({ kind: "assistant", id: assistantId }).then(setDocuments, toastFailure),
    [assistantId],
  );
  useEffect(() => {
    void load();
  }, [load]);

  const upload = async () => {
    const paths = await chooseDocuments();
    if (paths.length === 0) return;
    setUploading(true);
    try {
      const onEvent = knowledgeEventHandler({
        onDocument: (doc) => setDocuments((list) => withDocumentFirst(list, doc)),
        onEmbedding: setEmbedded,
      });
      await api.addDocuments(paths, { assistantId }, onEvent);
      await load();
    } catch (failure) {
      toastFailure(failure);
    } finally {
      setUploading(false);
      setEmbedded(null);
    }
  };

  const remove = async (id: string) => {
    try {
      await api.deleteDocument(id);
    } catch (failure) {
      toastFailure(failure);
      return;
    }
    await load();
  };

  return (
    <div data-testid="knowledge-panel" className="flex flex-col gap-2">
      <div className="flex items-center justify-between gap-2">
        <span className="text-sm font-medium">{t("knowledge.title")}</span>
        <Button size="sm" variant="outline" data-testid="panel-upload" disabled={uploading} onClick={() => void upload()}>
          {uploading ? <Spinner className="size-3.5" /> : <Upload className="size-3.5" />}
          {uploading && embedded !== null ? t("knowledge.embeddingProgress", { done: embedded }) : t("knowledge.upload")}
        </Button>
      </div>
      {documents.length === 0 ? (
        <div className="rounded-lg border border-dashed border-border p-4 text-center text-sm text-muted-foreground">
          {t("knowledge.emptyAssistant")}
        </div>
      ) : (
        <div className="flex flex-col divide-y divide-border rounded-lg border border-border">
          {documents.map((doc) => (
            <DocumentRow key={doc.id} doc={doc} lang={i18n.language} onDelete={() => void remove(doc.id)} />
          ))}
        </div>
      )}
    </div>
  );
}
