/**
 * The rules of the settings view's System tab that need no page: the spoken-language options of
 * the active recognition model, the visibility of the rows that depend on it, the microphone
 * options and the parsing of the preference values the tab shows.
 */
import type { LoadedConfig } from "../services/config";

/** Spoken languages a model may offer, in the order the row lists them. */
export const SPOKEN_LANGUAGES = ["zh", "en", "yue", "ja", "ko"] as const;
export const AUTO_LANGUAGE = "auto";

function asObject(value: unknown): Record<string, unknown> {
  return value !== null && typeof value === "object" && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
}

/** The active recognition model's id (`globalModelConfig.asrModel.modelId`), or "" without one. */
export function activeModelId(config: LoadedConfig): string {
  const id = asObject(asObject(config.globalModelConfig).asrModel).modelId;
  return typeof id === "string" ? id : "";
}

/** The languages the catalogue lists for a model: the entry with the same id, else the same id ignoring case. */
export function catalogueLanguages(list: unknown, modelId: string): string[] {
  if (!Array.isArray(list) || modelId === "") return [];
  const presets = list.map((entry) => asObject(asObject(entry).preset));
  const lower = modelId.toLowerCase();
  const preset =
    presets.find((p) => p.id === modelId) ?? presets.find((p) => typeof p.id === "string" && p.id.toLowerCase() === lower);
  if (!preset || !Array.isArray(preset.languages)) return [];
  return preset.languages.filter((l): l is string => typeof l === "string");
}

/**
 * The options of the spoken-language row: `auto` followed by the model's languages among the five,
 * in their fixed order (a SenseVoice model listing none offers all five); only `auto` when fewer
 * than two languages result, which hides the row.
 */
export function spokenLanguageOptions(modelId: string, languages: readonly string[]): string[] {
  let found: string[] = SPOKEN_LANGUAGES.filter((code) => languages.includes(code));
  if (found.length === 0 && modelId.toLowerCase().includes("sensevoice")) found = [...SPOKEN_LANGUAGES];
  return found.length > 1 ? [AUTO_LANGUAGE, ...found] : [AUTO_LANGUAGE];
}

/** The spoken language stored for the model, or `auto` when there is no entry. */
export function storedSpokenLanguage(config: LoadedConfig, modelId: string): string {
  if (modelId === "") return AUTO_LANGUAGE;
  const value = asObject(config.modelLanguagePrefs)[modelId];
  return typeof value === "string" && value !== "" ? value : AUTO_LANGUAGE;
}

/** The row's selected value: the stored entry when it is among the options, else `auto`. */
export function selectedSpokenLanguage(config: LoadedConfig, modelId: string, options: readonly string[]): string {
  const stored = storedSpokenLanguage(config, modelId);
  return options.includes(stored) ? stored : AUTO_LANGUAGE;
}

/** The language map after a choice: `auto` (or a value outside the options) removes the model's entry. */
export function withSpokenLanguage(
  prefs: unknown,
  modelId: string,
  value: string,
  options: readonly string[],
): Record<string, unknown> {
  const next = { ...asObject(prefs) };
  const chosen = options.includes(value) ? value : AUTO_LANGUAGE;
  if (chosen === AUTO_LANGUAGE) delete next[modelId];
  else next[modelId] = chosen;
  return next;
}

/** "Chinese script" is shown while the stored spoken language is auto, Mandarin or Cantonese. */
export function showsChineseScript(stored: string): boolean {
  return stored === AUTO_LANGUAGE || stored === "zh" || stored === "yue";
}

/** "English spelling" is shown unless the interface is Chinese and the spoken language is Mandarin. */
export function showsEnglishSpelling(interfaceLanguage: string, stored: string): boolean {
  return !(interfaceLanguage.toLowerCase().startsWith("zh") && stored === "zh");
}

export type Spacing = "auto" | "space" | "none";
export type Punctuation = "smart" | "full" | "minimal";

export const parseSpacing = (value: unknown): Spacing => (value === "space" || value === "none" ? value : "auto");
export const parsePunctuation = (value: unknown): Punctuation => (value === "full" || value === "minimal" ? value : "smart");
export const parseFlag = (value: unknown): boolean => value === true;

export interface NativeMicrophone {
  name: string;
  isDefault: boolean;
}

export interface NativeMicrophones {
  devices: NativeMicrophone[];
  /** The saved device name; empty for automatic. */
  selected: string;
  selectedAvailable: boolean;
  /** The device a dictation would use now. */
  effective: string;
}

/** The answer of `list_native_microphones`, with missing parts filled in. */
export function readNativeMicrophones(answer: unknown): NativeMicrophones {
  const a = asObject(answer);
  const devices: NativeMicrophone[] = [];
  if (Array.isArray(a.devices)) {
    for (const raw of a.devices) {
      const d = asObject(raw);
      if (typeof d.name === "string" && d.name !== "" && !devices.some((x) => x.name === d.name)) {
        devices.push({ name: d.name, isDefault: d.isDefault === true });
      }
    }
  }
  const selected = typeof a.selected === "string" ? a.selected : "";
  return {
    devices,
    selected,
    selectedAvailable: typeof a.selectedAvailable === "boolean" ? a.selectedAvailable : devices.some((d) => d.name === selected),
    effective: typeof a.effective === "string" ? a.effective : "",
  };
}

export interface MicrophoneOption {
  id: string;
  name: string;
}

/**
 * The microphone select's options: automatic (with the default device's name), every device, and
 * the saved device when it is not connected.
 */
export function microphoneOptions(list: NativeMicrophones, autoLabel: string, notConnectedSuffix: string): MicrophoneOption[] {
  const fallback = list.devices.find((d) => d.isDefault);
  const options: MicrophoneOption[] = [{ id: "", name: fallback ? `${autoLabel} · ${fallback.name}` : autoLabel }];
  for (const device of list.devices) options.push({ id: device.name, name: device.name });
  if (missingMicrophone(list) && !list.devices.some((d) => d.name === list.selected)) {
    options.push({ id: list.selected, name: `${list.selected} ${notConnectedSuffix}` });
  }
  return options;
}

/** Whether a saved microphone is not connected now. */
export function missingMicrophone(list: NativeMicrophones): boolean {
  return list.selected !== "" && !list.selectedAvailable;
}
