/**
 * Configuration access: loads `AppConfig` through `load_config` into the form the views use,
 * shapes it back for `save_config`, fetches the recognition-model catalogue and splits model ids.
 * Errors of the commands reach the caller unchanged; this module shows nothing itself.
 */
import { invoke } from "../../bridge/core";

type Json = Record<string, unknown>;

export interface DownloadUrl {
  name: unknown;
  url: unknown;
  isChinaAccessible: unknown;
  priority: unknown;
}

export interface ModelEntry {
  id: unknown;
  name: unknown;
  backend: unknown;
  size: string;
  downloaded: boolean;
  path: unknown;
  downloadUrls: DownloadUrl[];
  languages: unknown[];
  description: unknown;
  supportsAutoDetect: unknown;
  supportsStreaming: unknown;
  accuracyScore: unknown;
  speedScore: unknown;
  defaultLanguage: unknown;
}

export interface SceneEntry {
  id: unknown;
  name: unknown;
  shortcut: unknown;
  model: { modelId: string; quantization: unknown };
  modelId: unknown;
  autoType: boolean;
  enabled: unknown;
  promptType: unknown;
  customPrompt: unknown;
  /** The stored load strategy ({type: "Always"} or {type: "Lazy", …}), when the scene has one. */
  loadStrategy?: Json;
}

/** The configuration as the views see it. Keys not listed in the loaded form are not carried. */
export interface LoadedConfig {
  configVersion?: unknown;
  globalModelConfig?: unknown;
  modelLanguagePrefs?: unknown;
  modelQuantPrefs?: unknown;
  llmPromptPresets?: unknown;
  userDictionary?: unknown;
  models: ModelEntry[];
  scenes: SceneEntry[];
  llm?: Json;
  llmProfiles?: unknown;
  llmProviders?: unknown;
  autoStart?: unknown;
  minimizeToTrayOnStartup?: unknown;
  defaultMicrophone?: unknown;
  checkUpdates?: unknown;
  showShortcutHint?: unknown;
  maxHistoryRecords?: unknown;
  maxRecordingDuration?: unknown;
  segmentTranscribe?: unknown;
  previewHeight?: unknown;
  tutorialCompleted?: unknown;
  versionInfoUrl?: unknown;
  asrIdleTimeoutSeconds?: unknown;
  outputScript?: "zh-TW" | "zh-CN";
}

const PASSED_THROUGH = [
  "configVersion",
  "globalModelConfig",
  "modelLanguagePrefs",
  "modelQuantPrefs",
  "llmPromptPresets",
  "userDictionary",
  "autoStart",
  "minimizeToTrayOnStartup",
  "defaultMicrophone",
  "checkUpdates",
  "showShortcutHint",
  "maxHistoryRecords",
  "maxRecordingDuration",
  "segmentTranscribe",
  "previewHeight",
  "tutorialCompleted",
  "versionInfoUrl",
  "asrIdleTimeoutSeconds",
] as const;

/** The address of the local Ollama server that a configuration without `llm` gets. */
export const DEFAULT_OLLAMA_BASE_URL = "http://127.0.0.1:11434";

function asObject(value: unknown): Json {
  return value !== null && typeof value === "object" && !Array.isArray(value) ? (value as Json) : {};
}

function asList(value: unknown): unknown[] {
  return Array.isArray(value) ? value : [];
}

function setIfPresent(target: Json, key: string, value: unknown): void {
  if (value !== undefined) target[key] = value;
}

function loadModel(raw: unknown): ModelEntry {
  const m = asObject(raw);
  return {
    id: m.id,
    name: m.name,
    backend: m.backend,
    size: typeof m.size === "string" && m.size !== "" ? m.size : "0MB",
    downloaded: m.downloaded === true,
    path: m.path,
    downloadUrls: asList(m.downloadUrls).map((u) => {
      const d = asObject(u);
      return { name: d.name, url: d.url, isChinaAccessible: d.isChinaAccessible, priority: d.priority };
    }),
    languages: asList(m.languages),
    description: m.description,
    supportsAutoDetect: m.supportsAutoDetect,
    supportsStreaming: m.supportsStreaming,
    accuracyScore: m.accuracyScore,
    speedScore: m.speedScore,
    defaultLanguage: m.defaultLanguage,
  };
}

function loadScene(raw: unknown): SceneEntry {
  const s = asObject(raw);
  const model = asObject(s.model);
  return {
    id: s.id,
    name: s.name,
    shortcut: s.shortcut,
    model: { modelId: typeof model.modelId === "string" ? model.modelId : "", quantization: model.quantization },
    modelId: s.modelId,
    autoType: typeof s.autoType === "boolean" ? s.autoType : true,
    enabled: s.enabled,
    promptType: s.promptType,
    customPrompt: s.customPrompt,
    ...(isLoadStrategy(s.loadStrategy) ? { loadStrategy: s.loadStrategy } : {}),
  };
}

function isLoadStrategy(value: unknown): value is Json {
  const type = asObject(value).type;
  return type === "Always" || type === "Lazy";
}

function loadLlm(raw: unknown): Json {
  const l = asObject(raw);
  const p = asObject(l.provider);
  return {
    enabled: l.enabled,
    provider: {
      providerType: p.providerType,
      enabled: p.enabled,
      baseUrl: p.baseUrl,
      apiKey: p.apiKey,
      model: p.model,
      timeoutSecs: p.timeoutSecs,
    },
    systemPrompt: l.systemPrompt,
    maxTokens: l.maxTokens,
    temperature: l.temperature,
  };
}

function loadProfile(raw: unknown): Json {
  const p = asObject(raw);
  return {
    id: p.id,
    sceneId: p.sceneId,
    enabled: p.enabled,
    providerId: p.providerId,
    model: p.model,
    userPromptType: p.userPromptType,
    userPromptCustom: p.userPromptCustom,
    maxTokens: p.maxTokens,
    temperature: p.temperature,
  };
}

function loadProviders(raw: unknown): Json {
  const out: Json = {};
  for (const [id, value] of Object.entries(asObject(raw))) {
    const p = asObject(value);
    out[id] = {
      metaId: p.metaId,
      enabled: p.enabled,
      baseUrl: p.baseUrl,
      apiKey: p.apiKey,
      defaultModel: p.defaultModel,
      contextLimit: p.contextLimit,
      maxTokens: p.maxTokens,
      keepAlive: p.keepAlive,
    };
  }
  return out;
}

/** The loaded form of a raw `AppConfig`. */
export function shapeLoadedConfig(raw: unknown): LoadedConfig {
  const c = asObject(raw);
  const loaded: LoadedConfig = {
    models: asList(c.models).map(loadModel),
    scenes: asList(c.scenes).map(loadScene),
  };
  const target = loaded as unknown as Json;
  for (const key of PASSED_THROUGH) setIfPresent(target, key, c[key]);
  if (c.llm !== undefined && c.llm !== null) loaded.llm = loadLlm(c.llm);
  if (c.llmProfiles !== undefined) loaded.llmProfiles = asList(c.llmProfiles).map(loadProfile);
  if (c.llmProviders !== undefined) loaded.llmProviders = loadProviders(c.llmProviders);
  if (c.outputScript === "zh-TW" || c.outputScript === "zh-CN") loaded.outputScript = c.outputScript;
  return loaded;
}

function defaultLlm(): Json {
  return {
    enabled: false,
    provider: {
      providerType: "ollama",
      enabled: true,
      baseUrl: DEFAULT_OLLAMA_BASE_URL,
      model: "qwen2.5:3b",
      timeoutSecs: 30,
    },
    systemPrompt: "",
    maxTokens: 1024,
    temperature: 0.3,
  };
}

function saveScene(scene: SceneEntry | Json): Json {
  const s = scene as Json;
  const model = asObject(s.model);
  const name = typeof s.name === "string" ? s.name : "";
  const promptType = typeof s.promptType === "string" ? s.promptType : "";
  const out: Json = { ...s };
  out.name = name !== "" ? name : promptType !== "" ? promptType : "Unknown";
  out.model = { modelId: typeof model.modelId === "string" ? model.modelId : "", quantization: model.quantization };
  // A scene keeps the load strategy it was stored with; one without gets "Always".
  out.loadStrategy = isLoadStrategy(s.loadStrategy) ? s.loadStrategy : { type: "Always" };
  out.autoType = typeof s.autoType === "boolean" ? s.autoType : true;
  return out;
}

/** The record sent with `save_config`. */
export function shapeConfigForSave(config: LoadedConfig): Json {
  const c = config as unknown as Json;
  const out: Json = {};
  for (const key of [...PASSED_THROUGH, "llmProfiles", "llmProviders", "outputScript"]) setIfPresent(out, key, c[key]);
  out.models = asList(c.models).map((m) => {
    const model = asObject(m);
    return {
      id: model.id,
      name: model.name,
      backend: model.backend,
      size: model.size,
      downloaded: model.downloaded,
      path: model.path,
      downloadUrls: model.downloadUrls,
      languages: model.languages,
      description: model.description,
      supportsAutoDetect: model.supportsAutoDetect,
      supportsStreaming: model.supportsStreaming,
      accuracyScore: model.accuracyScore,
      speedScore: model.speedScore,
      defaultLanguage: model.defaultLanguage,
    };
  });
  out.modelLanguagePrefs = c.modelLanguagePrefs ?? {};
  out.modelQuantPrefs = c.modelQuantPrefs ?? {};
  out.scenes = asList(c.scenes).map((s) => saveScene(asObject(s)));
  out.llm = c.llm ?? defaultLlm();
  out.segmentTranscribe = typeof c.segmentTranscribe === "boolean" ? c.segmentTranscribe : true;
  return out;
}

interface LoadConfigAnswer {
  config?: unknown;
  versionMatches?: unknown;
}

export async function loadConfig(): Promise<LoadedConfig> {
  return (await loadConfigWithNotice()).config;
}

export async function loadConfigWithNotice(): Promise<{ config: LoadedConfig; versionMatches: boolean }> {
  const answer = asObject(await invoke<LoadConfigAnswer>("load_config"));
  return { config: shapeLoadedConfig(answer.config), versionMatches: answer.versionMatches !== false };
}

export async function saveConfig(config: LoadedConfig): Promise<void> {
  await invoke("save_config", { config: shapeConfigForSave(config) });
}

export function getAsrModelList<T = unknown>(): Promise<T> {
  return invoke<T>("get_asr_model_list");
}

/** Quantisation names, in the order a model id's suffix is tested. */
export const QUANTISATIONS = [
  "Q8_0",
  "Q6_K",
  "Q5_K_M",
  "Q5_K_S",
  "Q5_0",
  "Q4_K_M",
  "Q4_K_S",
  "Q4_0",
  "Q3_K_M",
  "Q3_K_L",
  "Q3_K_S",
  "Q2_K",
  "F32",
  "F16",
  "BF16",
] as const;

export function parseModelId(id: string | null | undefined): { baseId: string; quant?: string } {
  if (!id) return { baseId: "" };
  const lower = id.toLowerCase();
  for (const quant of QUANTISATIONS) {
    const suffix = `-${quant.toLowerCase()}`;
    if (lower.endsWith(suffix)) return { baseId: id.slice(0, id.length - suffix.length), quant };
  }
  return { baseId: id };
}
