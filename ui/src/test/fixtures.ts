import type {
  Assistant,
  Catalog,
  ChatMessage,
  Conversation,
  DocumentInfo,
  HardwareInfo,
  InstalledModel,
  MemoryAssessment,
  Recommendation,
} from "../api/types";
import { useAppStore } from "../store/app-store";
import { fakeBridge } from "./fake-bridge";

export const hardware: HardwareInfo = {
  totalRamBytes: 16 * 1024 ** 3,
  availableRamBytes: 9 * 1024 ** 3,
  memoryProfile: "STANDARD",
  suggestedContext: 8192,
  logicalCores: 8,
  physicalCores: 4,
  cpuBrand: "Test CPU",
  recommendedThreads: 4,
  gpuName: null,
  engineBackend: "cpu",
};

export const catalog: Catalog = {
  defaultEmbeddingModel: "embed-small",
  models: [
    {
      id: "chat-4b",
      kind: "chat",
      name: "Chat 4B",
      nameAr: "محادثة ٤ب",
      description: "A chat model",
      descriptionAr: "نموذج محادثة",
      paramsB: 4,
      license: "apache-2.0",
      status: "default",
      files: [{ quant: "Q4_K_M", sizeBytes: 2_500_000_000, minRamGb: 8 }],
    },
    {
      id: "embed-small",
      kind: "embedding",
      name: "Embed Small",
      nameAr: "بحث صغير",
      description: "A search model",
      descriptionAr: "نموذج بحث",
      paramsB: 0.3,
      license: "apache-2.0",
      status: "default",
      files: [{ quant: "Q8_0", sizeBytes: 300 * 1024 ** 2, minRamGb: 2 }],
    },
  ],
};

export const recommendation: Recommendation = {
  modelId: "chat-4b",
  quant: "Q4_K_M",
  sizeBytes: 2_500_000_000,
  warning: null,
};

export function installedModel(modelId: string, quant: string, kind: "chat" | "embedding"): InstalledModel {
  return {
    key: `${modelId}@${quant}`,
    modelId,
    quant,
    name: modelId,
    kind,
    sizeBytes: 1000,
    path: `/models/${modelId}@${quant}.gguf`,
    custom: false,
    readOnly: false,
  };
}

export function conversation(id: string, title = "", extra: Partial<Conversation> = {}): Conversation {
  return { id, title, assistantId: null, modelId: null, webSearch: false, createdAt: 1, updatedAt: 1, ...extra };
}

export function message(id: string, conversationId: string, role: "user" | "assistant", content = id): ChatMessage {
  return {
    id,
    conversationId,
    role,
    content,
    reasoning: null,
    citations: [],
    tokensPerSec: null,
    webQuery: null,
    createdAt: 1,
  };
}

export function assistant(id: string, extra: Partial<Assistant> = {}): Assistant {
  return {
    id,
    name: id,
    description: "",
    avatar: "",
    systemPrompt: "",
    modelId: null,
    temperature: 0.7,
    topP: 0.9,
    maxTokens: 1024,
    useKnowledge: false,
    tools: [],
    isPreset: false,
    createdAt: 1,
    updatedAt: 1,
    ...extra,
  };
}

/** Scripts everything the store's start needs, with these settings. */
export function scriptStartup(
  settings: Record<string, string> = {},
  extra: { installed?: InstalledModel[]; conversations?: Conversation[]; assistants?: Assistant[] } = {},
): void {
  fakeBridge
    .answer("get_settings", { language: "ar", theme: "system", onboarded: "false", ...settings })
    .answer("get_hardware_info", hardware)
    .answer("get_catalog", catalog)
    .answer("list_installed_models", extra.installed ?? [])
    .answer("list_conversations", extra.conversations ?? [])
    .answer("list_assistants", extra.assistants ?? [])
    .answer("set_setting", null);
}

export function documentInfo(id: string, extra: Partial<DocumentInfo> = {}): DocumentInfo {
  return {
    id,
    name: `${id}.pdf`,
    path: `/f/${id}.pdf`,
    mime: "application/pdf",
    sizeBytes: 2048,
    assistantId: null,
    conversationId: null,
    status: "ready",
    error: null,
    chunkCount: 1,
    embeddedCount: 1,
    createdAt: 1,
    ...extra,
  };
}

/** File names that start in Latin and end in an Arabic word before their
 * extension, each with the runs it is drawn in (`drawnRuns`): the Arabic
 * word in its own direction, the extension after it in the name's. */
export const LATIN_ARABIC_FILE_NAMES: [string, [string, string][]][] = [
  ["notes-ملاحظات.txt", [["notes-", "auto"], ["ملاحظات", "rtl"], [".txt", "auto"]]],
  ["CV-سيرة.pdf", [["CV-", "auto"], ["سيرة", "rtl"], [".pdf", "auto"]]],
  ["Report-تقرير.docx", [["Report-", "auto"], ["تقرير", "rtl"], [".docx", "auto"]]],
];

/** The runs of text an element is drawn in, in the order of the text: each
 * text with the direction set by its nearest element that sets one ("auto":
 * its own first letter's), neighbours of one direction joined. */
export function drawnRuns(element: Element): [string, string][] {
  const runs: [string, string][] = [];
  const walker = document.createTreeWalker(element, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const dir = node.parentElement!.closest("[dir]")?.getAttribute("dir") ?? "";
    const last = runs.at(-1);
    if (last?.[1] === dir) last[0] += node.textContent;
    else runs.push([node.textContent ?? "", dir]);
  }
  return runs;
}

/** A memory verdict that allows the model, changed by `extra`. */
export function memoryAssessment(extra: Partial<MemoryAssessment> = {}): MemoryAssessment {
  return {
    outcome: "ALLOW",
    profile: "STANDARD",
    reason: "fits",
    message: "",
    launchContext: 4096,
    contextLimited: false,
    estimateBytes: 3 * 1024 ** 3,
    estimateKind: "measured",
    deviceGuidance: "",
    alternativeQuant: null,
    alternativeInstalled: false,
    blocksActivation: false,
    blocksDownload: false,
    ...extra,
  };
}

/** The toast on screen: its text and the detail under it. */
export function shownToast(): [string | null, string | null] {
  const { toast, toastDetail } = useAppStore.getState();
  return [toast, toastDetail];
}
