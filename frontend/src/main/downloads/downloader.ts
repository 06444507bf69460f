/**
 * The page's wrapper around the native model downloader: the download events, the download
 * command and the model-presence check.
 */
import { invoke } from "../../bridge/core";
import { listen, type UnlistenFn } from "../../bridge/event";
import { prefersChinaMirrors } from "../../i18n";
import { createLogger, errorText } from "../../shared/logger";
import { loadConfig } from "../services/config";

const log = createLogger("Downloader");

export interface DownloadProgress {
  modelId: string;
  downloaded: number;
  total: number;
  percentage: number;
  speed: number;
  source?: string;
}

export interface DownloadSource {
  name: unknown;
  url: unknown;
  isChinaAccessible: unknown;
  priority: unknown;
}

export interface DownloadResult {
  success: boolean;
  modelId: string;
  path?: string;
  error?: string;
  source?: string;
}

type Obj = Record<string, unknown>;

function asObject(value: unknown): Obj {
  return value !== null && typeof value === "object" && !Array.isArray(value) ? (value as Obj) : {};
}

export function subscribeToDownloadProgress(callback: (progress: DownloadProgress) => void): Promise<UnlistenFn> {
  return listen<unknown>("download-progress", ({ payload }) => {
    const p = asObject(payload);
    const progress: DownloadProgress = {
      modelId: String(p.modelId ?? ""),
      downloaded: Number(p.downloaded ?? 0),
      total: Number(p.total ?? 0),
      percentage: Number(p.percentage ?? 0),
      speed: Number(p.speed ?? 0),
    };
    if (p.source !== undefined && p.source !== null) progress.source = String(p.source);
    callback(progress);
  });
}

export function subscribeToDownloadComplete(callback: (event: { modelId: string; path: string }) => void) {
  return listen<unknown>("download-complete", ({ payload }) => {
    const p = asObject(payload);
    callback({ modelId: String(p.modelId ?? ""), path: String(p.path ?? "") });
  });
}

export function subscribeToDownloadError(callback: (event: { modelId: string; error: string }) => void) {
  return listen<unknown>("download-error", ({ payload }) => {
    const p = asObject(payload);
    callback({ modelId: String(p.modelId ?? ""), error: String(p.error ?? "") });
  });
}

export function subscribeToDownloadCancelled(callback: (event: { modelId: string; downloaded: number }) => void) {
  return listen<unknown>("download-cancelled", ({ payload }) => {
    const p = asObject(payload);
    callback({ modelId: String(p.modelId ?? ""), downloaded: Number(p.downloaded ?? 0) });
  });
}

function resultOf(answer: unknown, modelId: string): DownloadResult {
  const a = asObject(answer);
  const result: DownloadResult = { success: a.success === true, modelId: typeof a.modelId === "string" ? a.modelId : modelId };
  for (const key of ["path", "error", "source"] as const) {
    if (typeof a[key] === "string") result[key] = a[key] as string;
  }
  return result;
}

export async function downloadModelWithSource(
  modelId: string,
  sources: readonly DownloadSource[],
  preferredSource?: string | null,
  preferChina?: boolean | null,
): Promise<DownloadResult> {
  const params = {
    modelId,
    sources: sources.map((s) => ({ name: s.name, url: s.url, isChinaAccessible: s.isChinaAccessible, priority: s.priority })),
    preferredSource: preferredSource ?? null,
    preferChina: preferChina ?? null,
  };
  log.info(`Calling download_model_with_source with params: ${JSON.stringify(params, null, 2)}`);
  try {
    return resultOf(await invoke("download_model_with_source", params), modelId);
  } catch (error) {
    return { success: false, modelId, error: errorText(error) };
  }
}

/** Whether downloads prefer the sources reachable from China (from the interface language). */
export function isChineseLanguage(): boolean {
  return prefersChinaMirrors();
}

export async function downloadModel(modelId: string): Promise<DownloadResult> {
  let sources: DownloadSource[] = [];
  try {
    const config = await loadConfig();
    sources = config.models.find((m) => m.id === modelId)?.downloadUrls ?? [];
  } catch (error) {
    log.warn(`Failed to load config, falling back to direct URL: ${errorText(error)}`);
  }
  if (sources.length === 0) return { success: false, modelId, error: "No download URLs available for this model" };
  const preferChina = isChineseLanguage();
  log.info(`Downloading model ${modelId} (prefer China: ${preferChina}, language: ${navigator.language})`);
  return downloadModelWithSource(modelId, sources, null, preferChina);
}

export async function checkModelExists(modelId: string): Promise<boolean> {
  return (await invoke<boolean>("check_model_exists_cmd", { modelId })) === true;
}
