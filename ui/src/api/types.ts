// Records and events exchanged with the native side, in their JSON form.

/** The failure record every command rejects with. */
export interface ErrorRecord {
  code: string;
  message: string;
}

/** Setting keys to text values (numbers and booleans included), plus
 * `selectableDefaultModel` when the recommended chat model is installed. */
export type Settings = Record<string, string>;

export interface Conversation {
  id: string;
  title: string;
  assistantId: string | null;
  modelId: string | null;
  webSearch: boolean;
  createdAt: number;
  updatedAt: number;
}

export interface Citation {
  index: number;
  documentId: string;
  documentName: string;
  page: number | null;
  snippet: string;
  url?: string;
}

export interface ChatMessage {
  id: string;
  conversationId: string;
  role: "user" | "assistant";
  content: string;
  reasoning: string | null;
  citations: Citation[];
  tokensPerSec: number | null;
  webQuery: string | null;
  /** The reply ended before it finished (its engine stopped); the text is a part. */
  cut?: boolean;
  /** The reply's web search found nothing: it answers from the model's knowledge. */
  webFailed?: boolean;
  createdAt: number;
}

export interface Assistant {
  id: string;
  name: string;
  description: string;
  avatar: string;
  systemPrompt: string;
  modelId: string | null;
  temperature: number;
  topP: number;
  maxTokens: number;
  useKnowledge: boolean;
  tools: unknown[];
  isPreset: boolean;
  createdAt: number;
  updatedAt: number;
}

/** What `save_assistant` accepts: a new assistant has an empty `id` and no
 * preset flag or times yet. */
export type AssistantDraft = Omit<Assistant, "isPreset" | "createdAt" | "updatedAt"> &
  Partial<Pick<Assistant, "isPreset" | "createdAt" | "updatedAt">>;

export interface ToolInfo {
  name: string;
  description: string;
  parameters: unknown;
}

export type DocScope =
  | { kind: "all" }
  | { kind: "assistant"; id: string }
  | { kind: "conversation"; id: string };

export interface DocumentInfo {
  id: string;
  name: string;
  path: string;
  mime: string;
  sizeBytes: number;
  assistantId: string | null;
  conversationId: string | null;
  status: "processing" | "ready" | "error";
  error: string | null;
  chunkCount: number;
  embeddedCount: number;
  createdAt: number;
}

/** Where `add_documents` files go: an assistant, a conversation or neither. */
export interface DocumentTarget {
  assistantId?: string | null;
  conversationId?: string | null;
}

export type MemoryProfile = "LOW_MEMORY" | "STANDARD" | "HIGH_MEMORY";
export type EngineBackend = "cpu" | "vulkan" | "metal";

export interface HardwareInfo {
  totalRamBytes: number;
  availableRamBytes: number;
  memoryProfile: MemoryProfile;
  suggestedContext: number;
  logicalCores: number;
  physicalCores: number;
  cpuBrand: string;
  recommendedThreads: number;
  gpuName: string | null;
  engineBackend: EngineBackend;
  /** Whether the graphics build for this computer has a trusted digest, so
   * that its install can complete. */
  gpuArchiveTrusted?: boolean;
}

export interface ModelFile {
  quant: string;
  sizeBytes: number;
  minRamGb: number;
}

export interface CatalogModel {
  id: string;
  kind: "chat" | "embedding";
  name: string;
  nameAr: string;
  description: string;
  descriptionAr: string;
  paramsB: number;
  license: string;
  status: string;
  files: ModelFile[];
}

export interface Catalog {
  defaultEmbeddingModel: string;
  models: CatalogModel[];
}

export interface InstalledModel {
  key: string;
  modelId: string;
  quant: string;
  name: string;
  kind: "chat" | "embedding";
  sizeBytes: number;
  path: string;
  custom: boolean;
  readOnly: boolean;
}

export interface Recommendation {
  modelId: string;
  quant: string;
  sizeBytes: number;
  warning: "low_memory" | "low_ram" | null;
}

export interface MemoryAssessment {
  outcome: "ALLOW" | "ALLOW_WITH_WARNING" | "BLOCK" | "UNKNOWN";
  profile: string;
  reason: string;
  message: string;
  launchContext: number;
  contextLimited: boolean;
  /** Which limit cut the context: the low-memory profile or the model's own
   * context length; null when it was not cut. */
  contextLimit?: "memory" | "model" | null;
  estimateBytes: number | null;
  estimateKind: string;
  deviceGuidance: string;
  alternativeQuant: string | null;
  alternativeInstalled: boolean;
  blocksActivation: boolean;
  blocksDownload: boolean;
}

export interface ModelAssessment {
  modelId: string;
  quant: string;
  preflight: MemoryAssessment;
}

/** The hardware fields and further memory and engine figures; the free
 * memory is null when the probe gave no value. */
export interface ResourceStatus extends Omit<HardwareInfo, "availableRamBytes"> {
  profile: string;
  availableRamBytes: number | null;
  [figure: string]: unknown;
}

export interface EngineServer {
  modelKey: string;
  port: number;
}

export interface EngineStatus {
  available: boolean;
  ready: boolean;
  binary: string;
  backend: EngineBackend;
  chat: EngineServer | null;
  embedding: EngineServer | null;
}

export interface PrivacyStatus {
  databaseEncrypted: boolean;
  profileId: string;
  storageLabel: string;
  appDataBytes: number;
  lastBackupAt: string | null;
}

export type ChatStage =
  | "loading_model"
  | "searching"
  | "searching_web"
  | "web_unavailable"
  | "context_limited"
  | "generating";

export type ChatEvent =
  | { type: "userMessage"; message: ChatMessage }
  | {
      type: "status";
      stage: ChatStage;
      /** With "context_limited": which limit shortened the context (memory,
       * or the model's own length) and the tokens it loads with. */
      limit?: "memory" | "model";
      tokens?: number;
    }
  | { type: "citations"; citations: Citation[] }
  | { type: "webQuery"; query: string }
  | { type: "content"; delta: string }
  | { type: "reasoning"; delta: string }
  | { type: "done"; message: ChatMessage }
  | {
      type: "error";
      code: string;
      message: string;
      /** With "message_too_long", the sizes the native side counted: the
       * message's length and the room in characters from its own check, or
       * the prompt's tokens and the context ("room") from the engine's. */
      length?: number;
      tokens?: number;
      room?: number;
    };

export type DownloadEvent =
  | { type: "progress"; downloaded: number; total: number; bytesPerSec: number }
  | { type: "verifying" }
  | { type: "done"; key: string }
  | { type: "cancelled" }
  | { type: "error"; message: string };

/** The progress of a backup or a restore, one event per stage and while its
 * bytes are encrypted, copied or sealed. */
export type BackupEvent = { type: "progress"; stage: string; done: number; total: number };

export type KnowledgeEvent =
  | { type: "document"; document: DocumentInfo }
  | { type: "embedding"; done: number }
  | { type: "embeddingDone"; count: number }
  | { type: "embeddingError"; message: string };
