/**
 * The configuration-derived rules of a dictation: the active model's key and name, the scene a hold
 * dictates into, whether a dictation is polished, the scene's label and prompt, and the word count
 * stored in the history.
 */
import type { LoadedConfig, SceneEntry } from "../services/config";

type Obj = Record<string, unknown>;

function asObject(value: unknown): Obj {
  return value !== null && typeof value === "object" && !Array.isArray(value) ? (value as Obj) : {};
}

function text(value: unknown): string {
  return typeof value === "string" ? value : "";
}

/**
 * The recognition model this build ships (resources/models/pocketsphinx-en-us-F32.gguf): a first
 * start makes it active with no download. The native side's first configuration names the same.
 */
export const BUILT_IN_MODEL = { modelId: "pocketsphinx-en-us", quantization: "F32" } as const;
/** The built-in model of a build that ships none: downloaded on a first start. */
export const DOWNLOADED_BUILT_IN_MODEL = { modelId: "qwen3-asr-1.7b", quantization: "Q5_K_M" } as const;

/** A model key: the id, and "-" with the quantisation when one is set. */
export function modelKeyOf(modelId: string, quantization?: unknown): string {
  if (modelId === "") return "";
  const quant = text(quantization);
  return quant !== "" ? `${modelId}-${quant}` : modelId;
}

export interface ActiveModel {
  modelId: string;
  quantization: string;
}

export function activeAsrModel(config: LoadedConfig | null | undefined): ActiveModel {
  const asr = asObject(asObject(config?.globalModelConfig).asrModel);
  return { modelId: text(asr.modelId), quantization: text(asr.quantization) };
}

/** The key of the active recognition model; empty when none is configured. */
export function activeModelKey(config: LoadedConfig | null | undefined): string {
  const { modelId, quantization } = activeAsrModel(config);
  return modelKeyOf(modelId, quantization);
}

/** The configured name of a model (matched by its key, else by its base id), else the id itself. */
export function modelDisplayName(config: LoadedConfig | null | undefined, key: string, baseId?: string): string {
  const models = config?.models ?? [];
  for (const id of [key, baseId]) {
    if (!id) continue;
    const found = models.find((m) => m.id === id);
    if (found && typeof found.name === "string" && found.name.trim() !== "") return found.name;
  }
  return baseId || key;
}

export function activeModelName(config: LoadedConfig | null | undefined): string {
  const { modelId } = activeAsrModel(config);
  return modelDisplayName(config, activeModelKey(config), modelId);
}

export function findScene(config: LoadedConfig | null | undefined, id: unknown): SceneEntry | undefined {
  return config?.scenes.find((s) => s.id === id);
}

function effectivePromptType(scene: SceneEntry): string {
  const type = text(scene.promptType);
  return type === "professionalPolish" ? "lightPolish" : type;
}

/** The scene a hold dictates into: the first enabled light-polish scene, else the first enabled one. */
export function holdSceneId(config: LoadedConfig | null | undefined): string | null {
  const enabled = (config?.scenes ?? []).filter((s) => s.enabled !== false && typeof s.id === "string");
  const scene = enabled.find((s) => effectivePromptType(s) === "lightPolish") ?? enabled[0];
  return scene ? (scene.id as string) : null;
}

function globalLlm(config: LoadedConfig | null | undefined): Obj {
  return asObject(asObject(config?.globalModelConfig).llm);
}

export function llmModelId(config: LoadedConfig | null | undefined): string {
  return text(globalLlm(config).model);
}

/** True when a language model is chosen and the scene (looked up again) has a prompt. */
export function hasLlmProfile(config: LoadedConfig | null | undefined, sceneId: unknown): boolean {
  const llm = globalLlm(config);
  if (text(llm.providerId) === "" || text(llm.model) === "" || llm.enabled === false) return false;
  const scene = findScene(config, sceneId);
  return !!scene && (text(scene.promptType) !== "" || text(scene.customPrompt) !== "");
}

const PROMPT_TYPE_LABELS: Record<string, string> = {
  lightPolish: "llmConfig.promptTypes.lightPolish",
  professionalPolish: "llmConfig.promptTypes.lightPolish",
  translate: "llmConfig.promptTypes.translate",
  optimizePrompt: "llmConfig.promptTypes.optimizePrompt",
  meetingSecretary: "llmConfig.promptTypes.meetingSecretary",
};

/** The label shown on the floating panel for a scene. */
export function sceneLabel(scene: SceneEntry | undefined, t: (key: string) => string): string {
  if (!scene) return "";
  if (text(scene.customPrompt) !== "") return t("llmConfig.promptTypes.custom");
  const type = text(scene.promptType);
  if (type === "") return "";
  const key = PROMPT_TYPE_LABELS[type];
  return key ? t(key) : type;
}

const BUILT_IN_PRESETS = new Set(["lightPolish", "translate", "optimizePrompt", "meetingSecretary"]);

export function presetToken(name: string, language: string): string {
  const tag = language.trim().toLowerCase().startsWith("en") ? "en" : "zh";
  return `⟦pelzan:preset:${name}:${tag}⟧`;
}

/** The `prompt` a scene's dictation is polished with (a custom prompt, a custom preset's text or a preset token). */
export function scenePrompt(scene: SceneEntry, config: LoadedConfig | null | undefined, language: string): string {
  const custom = text(scene.customPrompt);
  if (custom !== "") return custom;
  let type = text(scene.promptType) || "lightPolish";
  if (type === "professionalPolish") type = "lightPolish";
  if (BUILT_IN_PRESETS.has(type)) return presetToken(type, language);
  const presets = asObject(asObject(config?.llmPromptPresets).customPresets);
  const own = presets[type];
  if (typeof own === "string") return own;
  return presetToken("lightPolish", language);
}

/**
 * Words of a dictation: CJK ideographs against Latin letters; when ideographs are at least as many,
 * the count of non-white-space characters, otherwise of white-space separated words.
 */
export function countWords(value: string): number {
  if (value.trim() === "") return 0;
  const ideographs = (value.match(/[\u4e00-\u9fa5]/g) ?? []).length;
  const letters = (value.match(/[A-Za-z]/g) ?? []).length;
  if (ideographs >= letters) return Array.from(value.replace(/\s+/g, "")).length;
  return value.trim().split(/\s+/).length;
}

/** The required and available memory named by a recognition error, when it names them. */
export function memorySizes(error: string): { required?: string; available?: string } {
  const match = /需要约 (\d+MB).*可用 (\d+MB)/.exec(error);
  return match ? { required: match[1], available: match[2] } : {};
}
