import { memo, useCallback, useEffect, useLayoutEffect, useRef, useState, type RefObject } from "react";
import { useTranslation } from "react-i18next";
import { Download, FileText, RefreshCw, Search, Upload } from "lucide-react";
import { useShallow } from "zustand/react/shallow";
import { api, modelKey } from "../../api/commands";
import type { Assistant, Conversation, DocumentInfo } from "../../api/types";
import { assistantLabel } from "../../components/ui/assistant";
import { Button } from "../../components/ui/button";
import { Card, EmptyState, Progress, Spinner } from "../../components/ui/display";
import { Select } from "../../components/ui/input";
import { formatBytes } from "../../lib/format";
import { useAppStore } from "../../store/app-store";
import { toastFailure } from "../../lib/run-action";
import { useListWindow } from "../../lib/use-list-window";
import { markStage } from "../../lib/stage-marks";
import { cn } from "../../lib/utils";
import { DocumentRow } from "./document-row";
import { chooseDocuments, knowledgeEventHandler, withDocumentFirst } from "./knowledge-events";

/** The preset documents assistant, the upload's first target. */
export const DOCS_ASSISTANT_ID = "docs";
/** After the search model arrives the native side starts indexing; the list
 * is read again this much later to show it. */
export const RELOAD_AFTER_EMBEDDER_MS = 1500;

const store = useAppStore.getState;

/** Who a document belongs to, as shown above its row. */
export function ownerLabel(
  doc: DocumentInfo,
  assistants: Assistant[],
  conversations: Conversation[],
  t: (key: "knowledge.fromChat" | "chat.untitled", options?: Record<string, string>) => string,
): string {
  if (doc.assistantId) {
    const owner = assistants.find((a) => a.id === doc.assistantId);
    return owner ? assistantLabel(owner) : "";
  }
  const title = conversations.find((c) => c.id === doc.conversationId)?.title;
  return t("knowledge.fromChat", { title: title || t("chat.untitled") });
}

/** The catalog's search model, its first file and the state of its download. */
function useSearchModel() {
  const { catalog, installed, downloads } = useAppStore(
    useShallow((s) => ({ catalog: s.catalog, installed: s.installed, downloads: s.downloads })),
  );
  const model = catalog?.models.find((m) => m.id === catalog.defaultEmbeddingModel);
  const file = model?.files[0];
  const key = model && file ? modelKey(model.id, file.quant) : "";
  return {
    model,
    file,
    download: key ? downloads[key] : undefined,
    hasEmbedder: installed.some((m) => m.kind === "embedding"),
  };
}

function EmbedderCard({ reload }: { reload: () => void }) {
  const { t, i18n } = useTranslation();
  const { model, file, download, hasEmbedder } = useSearchModel();
  if (hasEmbedder || !model || !file) return null;
  const running = download !== undefined && download.stage !== "error";
  const start = async () => {
    if (await store().startDownload(model.id, file.quant)) {
      store().showToast(t("knowledge.embedderReady"));
      setTimeout(reload, RELOAD_AFTER_EMBEDDER_MS);
    }
  };
  return (
    <Card data-testid="embedder-card" className="flex items-start gap-3">
      <div className="rounded-lg bg-accent p-2 text-primary">
        <Search className="size-5" />
      </div>
      <div className="flex min-w-0 flex-1 flex-col gap-2">
        <div className="font-semibold">{t("knowledge.embedderTitle")}</div>
        <p className="text-sm text-muted-foreground">
          {t("knowledge.embedderDesc", { size: formatBytes(file.sizeBytes, i18n.language) })}
        </p>
        {running ? (
          <div data-testid="embedder-progress">
            <Progress value={download.total > 0 ? (download.downloaded / download.total) * 100 : 0} />
          </div>
        ) : null}
        {download?.stage === "error" ? (
          <p dir="auto" className="text-xs text-danger">
            {download.error}
          </p>
        ) : null}
        <div>
          <Button size="sm" data-testid="embedder-download" disabled={running} onClick={() => void start()}>
            <Download className="size-3.5" />
            {t("models.download")}
          </Button>
        </div>
      </div>
    </Card>
  );
}

/** The target select starts on the documents preset, or on the first
 * assistant when there is none. */
function useTarget(assistants: Assistant[]) {
  const [target, setTarget] = useState(DOCS_ASSISTANT_ID);
  const known = assistants.some((a) => a.id === target);
  return [known ? target : (assistants[0]?.id ?? target), setTarget] as const;
}

/** The knowledge view: every document with its owner, an upload for an
 * assistant, the search model offer and the re-index action. */
export function KnowledgePage() {
  const { t, i18n } = useTranslation();
  const assistants = useAppStore((s) => s.assistants);
  const { hasEmbedder } = useSearchModel();
  const [documents, setDocuments] = useState<DocumentInfo[]>([]);
  const [target, setTarget] = useTarget(assistants);
  const [busy, setBusy] = useState(false);
  const [progress, setProgress] = useState<string | null>(null);
  const mounted = useRef(true);

  const load = useCallback(
    () =>
      api.listDocuments({ kind: "all" }).then((list) => {
        markStage("knowledge", "listed", "mounted");
        if (mounted.current) setDocuments(list);
      }, toastFailure),
    [],
  );
  useEffect(() => {
    mounted.current = true;
    markStage("knowledge", "mounted");
    void load();
    return () => {
      mounted.current = false;
    };
  }, [load]);

  const onEmbedding = (done: number) => mounted.current && setProgress(t("knowledge.embeddingProgress", { done }));
  const onDocument = (doc: DocumentInfo) => {
    if (!mounted.current) return;
    setDocuments((list) => withDocumentFirst(list, doc));
    setProgress(doc.name);
  };

  const run = async (work: () => Promise<unknown>) => {
    setBusy(true);
    try {
      await work();
      await load();
    } catch (failure) {
      toastFailure(failure);
    } finally {
      if (mounted.current) {
        setBusy(false);
        setProgress(null);
      }
    }
  };
  const upload = async () => {
    const paths = await chooseDocuments();
    if (paths.length > 0) await run(() => api.addDocuments(paths, { assistantId: target }, knowledgeEventHandler({ onDocument, onEmbedding })));
  };
  const remove = useCallback((id: string) => void api.deleteDocument(id).then(load, toastFailure), [load]);
  const scroller = useRef<HTMLDivElement>(null);
  const reindexUseful = documents.some((d) => d.status === "ready" && d.embeddedCount < d.chunkCount);

  // The scroller itself is left to right, whatever the interface language:
  // a right-to-left one has its scrollbar at its left, and the web view
  // lays its content out as if the bar stood at the right, so the content
  // reached under the bar and the view scrolled sideways by the bar's width.
  // The page inside takes the interface direction.
  return (
    <div ref={scroller} dir="ltr" className="relative h-full overflow-y-auto">
      <div data-testid="knowledge-page" dir={i18n.dir()} className="mx-auto flex w-full max-w-[56rem] flex-col gap-4 p-6">
        <header className="flex flex-wrap items-start justify-between gap-3">
          <div>
            <h1 className="text-2xl font-bold">{t("knowledge.pageTitle")}</h1>
            <p className="text-sm text-muted-foreground">{t("knowledge.subtitle")}</p>
          </div>
          <div className="flex items-center gap-2">
            <Select data-testid="knowledge-target" value={target} onChange={(e) => setTarget(e.target.value)} className="w-48">
              {assistants.map((a) => (
                <option key={a.id} value={a.id}>
                  {assistantLabel(a)}
                </option>
              ))}
            </Select>
            <Button data-testid="knowledge-upload" disabled={busy} onClick={() => void upload()}>
              {busy ? <Spinner /> : <Upload className="size-4" />}
              {t("knowledge.upload")}
            </Button>
          </div>
        </header>
        {progress !== null ? (
          <div data-testid="knowledge-progress" className="flex items-center gap-2 text-sm text-muted-foreground">
            <Spinner className="size-3.5" />
            <span dir="auto">{progress}</span>
          </div>
        ) : null}
        <EmbedderCard reload={() => void load()} />
        {hasEmbedder && reindexUseful ? (
          <Card data-testid="reindex-card" className="flex flex-wrap items-center justify-between gap-3">
            <p className="text-sm">{t("knowledge.reindexHint")}</p>
            <Button
              size="sm"
              variant="outline"
              data-testid="reindex-button"
              disabled={busy}
              onClick={() => void run(() => api.embedDocuments(knowledgeEventHandler({ onEmbedding })))}
            >
              <RefreshCw className="size-3.5" />
              {t("knowledge.reindex")}
            </Button>
          </Card>
        ) : null}
        {documents.length === 0 ? (
          <div data-testid="knowledge-empty">
            <EmptyState icon={<FileText className="size-6" />} title={t("knowledge.emptyTitle")} description={t("knowledge.emptyDesc")} />
          </div>
        ) : (
          <DocumentList documents={documents} scroller={scroller} onDelete={remove} />
        )}
      </div>
    </div>
  );
}

/** A document with its owner above it; it renders again only when these
 * change, not on each scroll of the list. */
const DocumentEntry = memo(function DocumentEntry({
  doc,
  owner,
  lang,
  onDelete,
}: {
  doc: DocumentInfo;
  owner: string;
  lang: string;
  onDelete: (id: string) => void;
}) {
  return (
    <>
      <div className="px-3 pt-2 text-xs text-muted-foreground">
        <bdi data-testid="document-owner">{owner}</bdi>
      </div>
      <DocumentRow doc={doc} lang={lang} onDelete={() => onDelete(doc.id)} />
    </>
  );
});

/** A document entry's height before it is measured. */
const ENTRY_HEIGHT = 64;

/** All documents with their owners, drawn only where the view is scrolled
 * to: a knowledge base may hold thousands. */
function DocumentList({
  documents,
  scroller,
  onDelete,
}: {
  documents: DocumentInfo[];
  scroller: RefObject<HTMLDivElement | null>;
  onDelete: (id: string) => void;
}) {
  const { t, i18n } = useTranslation();
  const { assistants, conversations } = useAppStore(
    useShallow((s) => ({ assistants: s.assistants, conversations: s.conversations })),
  );
  const list = useListWindow({ items: documents, scroller, estimateSize: ENTRY_HEIGHT, keyOf: (doc) => doc.id });
  useLayoutEffect(() => markStage("knowledge", "drawn", "listed"), []);
  return (
    <Card className="p-0">
      <div role="list" {...list.listProps}>
        {list.rows.map((row) => {
          const doc = documents[row.index];
          return (
            <div
              key={doc.id}
              role="listitem"
              {...list.rowProps(row)}
              data-testid="document-entry"
              className={cn(row.index > 0 && "border-t border-border")}
            >
              <DocumentEntry doc={doc} owner={ownerLabel(doc, assistants, conversations, t)} lang={i18n.language} onDelete={onDelete} />
            </div>
          );
        })}
      </div>
    </Card>
  );
}
