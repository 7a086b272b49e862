// The command layer: one typed method per native command. Each method invokes
// its command once and hands back the bridge's promise untouched (no retry,
// no caching, no catching); callers pass rejections through `normalizeError`.
import { invoke, newChannel, type ShellChannel } from "../shell";
import type {
  Assistant,
  AssistantDraft,
  BackupEvent,
  Catalog,
  ChatEvent,
  ChatMessage,
  Conversation,
  DocScope,
  DocumentInfo,
  DocumentTarget,
  DownloadEvent,
  EngineStatus,
  HardwareInfo,
  InstalledModel,
  KnowledgeEvent,
  ModelAssessment,
  PrivacyStatus,
  Recommendation,
  ResourceStatus,
  Settings,
  ToolInfo,
} from "./types";

type NoArgs = Record<string, never>;

/** Every native command with the exact argument object it takes and what it
 * answers. A misspelt command or argument key fails to compile. */
export interface CommandMap {
  get_settings: { args: NoArgs; result: Settings };
  set_setting: { args: { key: string; value: string }; result: unknown };
  get_hardware_info: { args: NoArgs; result: HardwareInfo };
  get_catalog: { args: { refresh: boolean }; result: Catalog };
  get_recommendation: { args: NoArgs; result: Recommendation };
  list_installed_models: { args: NoArgs; result: InstalledModel[] };
  download_model: {
    args: { modelId: string; quant: string; onEvent: ShellChannel<DownloadEvent> };
    result: unknown;
  };
  cancel_download: { args: { key: string }; result: boolean };
  delete_model: { args: { key: string }; result: unknown };
  import_model: { args: { path: string }; result: InstalledModel };
  get_engine_status: { args: NoArgs; result: EngineStatus };
  get_memory_assessments: { args: NoArgs; result: ModelAssessment[] };
  get_resource_status: { args: NoArgs; result: ResourceStatus };
  prepare_engine: { args: NoArgs; result: EngineStatus };
  install_gpu_engine: { args: NoArgs; result: EngineStatus };
  stop_engine: { args: NoArgs; result: unknown };
  list_conversations: { args: { limit?: number }; result: Conversation[] };
  create_conversation: { args: { assistantId: string | null }; result: Conversation };
  rename_conversation: { args: { id: string; title: string }; result: unknown };
  set_conversation_assistant: { args: { id: string; assistantId: string }; result: unknown };
  set_conversation_model: { args: { id: string; modelId: string | null }; result: unknown };
  set_conversation_web_search: { args: { id: string; enabled: boolean }; result: unknown };
  delete_conversation: { args: { id: string }; result: unknown };
  get_messages: { args: { conversationId: string }; result: ChatMessage[] };
  delete_message: { args: { id: string }; result: unknown };
  send_message: {
    args: { conversationId: string; content: string; onEvent: ShellChannel<ChatEvent> };
    result: unknown;
  };
  regenerate_message: {
    args: { conversationId: string; onEvent: ShellChannel<ChatEvent> };
    result: unknown;
  };
  stop_generation: { args: { conversationId: string }; result: boolean };
  list_assistants: { args: NoArgs; result: Assistant[] };
  save_assistant: { args: { assistant: AssistantDraft }; result: Assistant };
  delete_assistant: { args: { id: string }; result: unknown };
  list_tools: { args: NoArgs; result: ToolInfo[] };
  supported_file_types: { args: NoArgs; result: string[] };
  list_documents: { args: { scope: DocScope }; result: DocumentInfo[] };
  add_documents: {
    args: {
      paths: string[];
      assistantId: string | null;
      conversationId: string | null;
      onEvent: ShellChannel<KnowledgeEvent>;
    };
    result: DocumentInfo[];
  };
  embed_documents: { args: { onEvent: ShellChannel<KnowledgeEvent> }; result: unknown };
  delete_document: { args: { id: string }; result: unknown };
  get_privacy_status: { args: NoArgs; result: PrivacyStatus };
  create_local_backup: {
    args: { path: string; passphrase: string; onEvent?: ShellChannel<BackupEvent> };
    result: unknown;
  };
  restore_local_backup: {
    args: {
      path: string;
      passphrase: string;
      confirmReplace: boolean;
      onEvent?: ShellChannel<BackupEvent>;
    };
    result: unknown;
  };
  delete_local_user_data: { args: { confirmation: string }; result: unknown };
}

export type CommandName = keyof CommandMap;

function call<K extends CommandName>(
  cmd: K,
  args: CommandMap[K]["args"],
): Promise<CommandMap[K]["result"]> {
  return invoke<CommandMap[K]["result"]>(cmd, args);
}

/** A new channel for one streaming call; the handler receives each event
 * unchanged, in the order the native side sent them. */
export function createChannel<T>(handler: (event: T) => void): ShellChannel<T> {
  return newChannel<T>(handler);
}

export const api = {
  getSettings: () => call("get_settings", {}),
  setSetting: (key: string, value: string) => call("set_setting", { key, value }),
  getHardwareInfo: () => call("get_hardware_info", {}),
  getCatalog: (refresh = false) => call("get_catalog", { refresh }),
  getRecommendation: () => call("get_recommendation", {}),
  listInstalledModels: () => call("list_installed_models", {}),
  downloadModel: (modelId: string, quant: string, handler: (event: DownloadEvent) => void) =>
    call("download_model", { modelId, quant, onEvent: createChannel(handler) }),
  cancelDownload: (key: string) => call("cancel_download", { key }),
  deleteModel: (key: string) => call("delete_model", { key }),
  importModel: (path: string) => call("import_model", { path }),
  getEngineStatus: () => call("get_engine_status", {}),
  getMemoryAssessments: () => call("get_memory_assessments", {}),
  getResourceStatus: () => call("get_resource_status", {}),
  prepareEngine: () => call("prepare_engine", {}),
  installGpuEngine: () => call("install_gpu_engine", {}),
  stopEngine: () => call("stop_engine", {}),
  /** Every conversation, newest first; with `limit`, only that many of the
   * newest. */
  listConversations: (limit?: number) => call("list_conversations", limit === undefined ? {} : { limit }),
  createConversation: (assistantId?: string | null) =>
    call("create_conversation", { assistantId: assistantId ?? null }),
  renameConversation: (id: string, title: string) => call("rename_conversation", { id, title }),
  setConversationAssistant: (id: string, assistantId: string) =>
    call("set_conversation_assistant", { id, assistantId }),
  setConversationModel: (id: string, modelId: string | null) =>
    call("set_conversation_model", { id, modelId }),
  setConversationWebSearch: (id: string, enabled: boolean) =>
    call("set_conversation_web_search", { id, enabled }),
  deleteConversation: (id: string) => call("delete_conversation", { id }),
  getMessages: (conversationId: string) => call("get_messages", { conversationId }),
  deleteMessage: (id: string) => call("delete_message", { id }),
  sendMessage: (conversationId: string, content: string, handler: (event: ChatEvent) => void) =>
    call("send_message", { conversationId, content, onEvent: createChannel(handler) }),
  regenerateMessage: (conversationId: string, handler: (event: ChatEvent) => void) =>
    call("regenerate_message", { conversationId, onEvent: createChannel(handler) }),
  stopGeneration: (conversationId: string) => call("stop_generation", { conversationId }),
  listAssistants: () => call("list_assistants", {}),
  saveAssistant: (assistant: AssistantDraft) => call("save_assistant", { assistant }),
  deleteAssistant: (id: string) => call("delete_assistant", { id }),
  listTools: () => call("list_tools", {}),
  supportedFileTypes: () => call("supported_file_types", {}),
  listDocuments: (scope: DocScope) => call("list_documents", { scope }),
  addDocuments: (
    paths: string[],
    target: DocumentTarget,
    handler: (event: KnowledgeEvent) => void,
  ) =>
    call("add_documents", {
      paths,
      assistantId: target.assistantId ?? null,
      conversationId: target.conversationId ?? null,
      onEvent: createChannel(handler),
    }),
  embedDocuments: (handler: (event: KnowledgeEvent) => void) =>
    call("embed_documents", { onEvent: createChannel(handler) }),
  deleteDocument: (id: string) => call("delete_document", { id }),
  getPrivacyStatus: () => call("get_privacy_status", {}),
  createLocalBackup: (path: string, passphrase: string, handler: (event: BackupEvent) => void) =>
    call("create_local_backup", { path, passphrase, onEvent: createChannel(handler) }),
  restoreLocalBackup: (
    path: string,
    passphrase: string,
    confirmReplace: boolean,
    handler: (event: BackupEvent) => void,
  ) => call("restore_local_backup", { path, passphrase, confirmReplace, onEvent: createChannel(handler) }),
  deleteLocalUserData: (confirmation: string) =>
    call("delete_local_user_data", { confirmation }),
};

/** The model key: the model id, an at sign and the quant, nothing escaped. */
export function modelKey(modelId: string, quant: string): string {
  return `${modelId}@${quant}`;
}

export type Theme = "system" | "light" | "dark";

const DARK_QUERY = "(prefers-color-scheme: dark)";

/** Shows the palette for a theme setting: dark for "dark", or for "system"
 * while the operating system asks for dark; light for anything else. */
export function applyTheme(theme: string): void {
  const systemDark =
    typeof window.matchMedia === "function" && window.matchMedia(DARK_QUERY).matches;
  const dark = theme === "dark" || (theme === "system" && systemDark);
  document.documentElement.classList.toggle("dark", dark);
}

export { DARK_QUERY };
