import type { StateCreator } from "zustand";
import type {
  Assistant,
  Catalog,
  ChatMessage,
  ChatStage,
  Citation,
  Conversation,
  ErrorRecord,
  HardwareInfo,
  InstalledModel,
  Settings,
} from "../api/types";

export type View = "chat" | "assistants" | "knowledge" | "models" | "settings";

/** The error of the last reply. A reply cut when the model's context filled
 * tells what the window keeps of it: a regeneration keeps the reply it was to
 * replace ("regeneration"); a reply that had written no text yet (only its
 * reasoning, or nothing) leaves no reply ("noReply"). */
export interface ChatError extends ErrorRecord {
  contextCut?: "regeneration" | "noReply";
  /** A message too long: the sizes of its error event. */
  length?: number;
  tokens?: number;
  room?: number;
}

/** The one reply being streamed. */
export interface StreamState {
  conversationId: string;
  content: string;
  reasoning: string;
  /** Null until the first status event. */
  stage: ChatStage | null;
  citations: Citation[];
  webQuery: string | null;
  /** The shorter context the model loads with, and which limit it is. */
  contextLimit?: { limit: "memory" | "model"; tokens: number };
  /** The web search of this reply failed: the answer is the model's own. */
  webFailed?: boolean;
  /** Stop was pressed: "asked" while the stop is on its way, "held" when it
   * found no reply yet (it was pressed before the reply began; the native
   * side holds it for it, and it is asked again at the reply's next event),
   * "told" once the running reply was told to stop. The reply is over only
   * when its call ends. */
  stop?: "asked" | "held" | "told";
  /** Which reply of the page this is, told apart from a later reply of the
   * same conversation. */
  run?: number;
}

/** One model download that runs or that failed. */
export interface DownloadState {
  stage: "downloading" | "verifying" | "error";
  downloaded: number;
  total: number;
  bytesPerSec: number;
  error?: string;
}

export interface AppSlice {
  ready: boolean;
  view: View;
  settings: Settings;
  hardware: HardwareInfo | null;
  catalog: Catalog | null;
  installed: InstalledModel[];
  toast: string | null;
  /** The native message under the toast's text, when a failure gave one. */
  toastDetail: string | null;
  init: () => Promise<void>;
  setView: (view: View) => void;
  updateSetting: (key: string, value: string) => Promise<void>;
  showToast: (text: string, detail?: string | null) => void;
  refreshModels: (refresh?: boolean) => Promise<void>;
  reloadLocalData: () => Promise<void>;
}

export interface DownloadSlice {
  downloads: Record<string, DownloadState>;
  startDownload: (modelId: string, quant: string) => Promise<boolean>;
  cancelDownload: (key: string) => Promise<void>;
  /** The file name of the model file being imported, null while none is. */
  importing: string | null;
  /** Copies a model file into the model directory and reloads the lists;
   * null, without a copy, while another import runs. */
  importModel: (path: string) => Promise<InstalledModel | null>;
  deleteModel: (key: string) => Promise<void>;
}

export interface ChatSlice {
  conversations: Conversation[];
  /** True while `conversations` holds only the newest ones, as many as fill
   * the first screen (the page's start loads those first); the first
   * `refreshConversations` loads the rest. */
  conversationsPartial: boolean;
  draftWebSearch: boolean;
  /** The composer's unsent text of each conversation, by id; under
   * `NEW_DRAFT` the text written while no conversation is open. Kept in
   * memory only. */
  drafts: Record<string, string>;
  activeId: string | null;
  messages: ChatMessage[];
  assistants: Assistant[];
  streaming: StreamState | null;
  chatError: ChatError | null;
  refreshConversations: () => Promise<void>;
  openConversation: (id: string | null) => Promise<void>;
  newConversation: (assistantId?: string | null) => Promise<Conversation>;
  deleteConversation: (id: string) => Promise<void>;
  renameConversation: (id: string, title: string) => Promise<void>;
  setConversationAssistant: (assistantId: string) => Promise<void>;
  setConversationModel: (modelId: string | null) => Promise<void>;
  setConversationWebSearch: (enabled: boolean) => Promise<void>;
  /** Sets the open conversation's draft (the one of no conversation while
   * none is open). */
  setDraft: (text: string) => void;
  /** Sends `text` as a new message in the open conversation (a new one when
   * none is open). Resolves false when the reply failed before the message
   * was stored, so the text is the user's to send again; with `fromDraft`
   * it is then given back to the draft of the conversation it was sent in,
   * unless another draft has been begun there. */
  send: (text: string, options?: { fromDraft?: boolean }) => Promise<boolean>;
  regenerate: () => Promise<void>;
  stop: () => Promise<void>;
  clearChatError: () => void;
  refreshAssistants: () => Promise<void>;
}

export type AppState = AppSlice & DownloadSlice & ChatSlice;

export type SliceCreator<T> = StateCreator<AppState, [], [], T>;
