// What the knowledge views and the chat composer share: choosing files in the
// native dialog, and turning an upload's or indexing pass's events into list
// changes and toasts.
import { api } from "../../api/commands";
import type { DocumentInfo, KnowledgeEvent } from "../../api/types";
import i18n from "../../i18n";
import { openFileDialog } from "../../shell";
import { useAppStore } from "../../store/app-store";
import { toastFailure } from "../../lib/run-action";

/** Asks for files of the supported types; an empty list when the dialog was
 * cancelled (no toast), or after the toast of a real failure to ask. */
export async function chooseDocuments(): Promise<string[]> {
  try {
    const extensions = await api.supportedFileTypes();
    const chosen = await openFileDialog({
      multiple: true,
      filters: [{ name: i18n.t("knowledge.files"), extensions }],
    });
    if (chosen === null) return [];
    return Array.isArray(chosen) ? chosen : [chosen];
  } catch (failure) {
    toastFailure(failure);
    return [];
  }
}

/** Puts a document at the head of the list, dropping its older entry. */
export function withDocumentFirst(list: DocumentInfo[], doc: DocumentInfo): DocumentInfo[] {
  return [doc, ...list.filter((d) => d.id !== doc.id)];
}

export interface KnowledgeHandlers {
  onDocument?: (doc: DocumentInfo) => void;
  onEmbedding?: (done: number) => void;
}

/** An event handler: documents and progress go to the view; an indexing
 * failure raises its toast even when the view has gone. */
export function knowledgeEventHandler(handlers: KnowledgeHandlers) {
  return (event: KnowledgeEvent) => {
    if (event.type === "document") handlers.onDocument?.(event.document);
    else if (event.type === "embedding") handlers.onEmbedding?.(event.done);
    else if (event.type === "embeddingError") {
      const deferred = event.message === "embedding_deferred";
      useAppStore.getState().showToast(i18n.t(deferred ? "knowledge.embeddingDeferred" : "knowledge.embeddingFailed"));
    }
  };
}

/** True when a ready document has chunks that only keyword search finds. */
export function keywordOnly(doc: DocumentInfo): boolean {
  return doc.chunkCount > 0 && doc.embeddedCount < doc.chunkCount;
}
