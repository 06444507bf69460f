/**
 * The page's caches of the recognition and language-model speed statistics, filled when the main
 * script loads and kept up to date after each dictation, and the recording of a new speed sample.
 */
import { invoke } from "../../bridge/core";
import { createLogger, errorText } from "../../shared/logger";

const log = createLogger("Performance");

export interface SpeedStats {
  samples: number;
  avgRtf: number;
  minRtf: number;
  maxRtf: number;
  lastUpdated: number;
  totalAudioDuration: number;
  totalTranscribeTime: number;
}

let speedCache: Record<string, SpeedStats> = {};
let llmCache: Record<string, unknown> = {};

function statsOf(answer: unknown): Record<string, unknown> {
  const stats = (answer as { stats?: unknown } | null)?.stats;
  return stats !== null && typeof stats === "object" && !Array.isArray(stats) ? (stats as Record<string, unknown>) : {};
}

export async function initPerformanceCaches(): Promise<void> {
  await Promise.all([
    invoke("get_performance_stats").then(
      (answer) => (speedCache = statsOf(answer) as Record<string, SpeedStats>),
      (error) => {
        speedCache = {};
        log.error(`Failed to init performance cache: ${errorText(error)}`);
      },
    ),
    invoke("get_llm_performance_stats").then(
      (answer) => (llmCache = statsOf(answer)),
      (error) => {
        llmCache = {};
        log.error(`Failed to init LLM performance cache: ${errorText(error)}`);
      },
    ),
  ]);
}

export function speedStats(): Readonly<Record<string, SpeedStats>> {
  return speedCache;
}

export function llmStats(): Readonly<Record<string, unknown>> {
  return llmCache;
}

/** Adds a sample to the page's cache and files it with the native statistics, without waiting. */
export function recordSpeedSample(modelId: string, device: string, audioDuration: number, transcribeTime: number): void {
  const key = `${modelId}_${device}`;
  const rtf = transcribeTime / audioDuration;
  const old = speedCache[key];
  const samples = (old?.samples ?? 0) + 1;
  speedCache = {
    ...speedCache,
    [key]: {
      samples,
      avgRtf: old ? (old.avgRtf * old.samples + rtf) / samples : rtf,
      minRtf: old ? Math.min(old.minRtf, rtf) : rtf,
      maxRtf: old ? Math.max(old.maxRtf, rtf) : rtf,
      lastUpdated: Date.now(),
      totalAudioDuration: (old?.totalAudioDuration ?? 0) + audioDuration,
      totalTranscribeTime: (old?.totalTranscribeTime ?? 0) + transcribeTime,
    },
  };
  invoke("record_performance", { request: { modelId, device, audioDuration, transcribeTime } }).catch((error) =>
    log.error(`Failed to record to backend: ${errorText(error)}`),
  );
}

/** Reloads the language-model speed statistics, without waiting. */
export function refreshLlmStats(): void {
  invoke("get_llm_performance_stats").then(
    (answer) => (llmCache = statsOf(answer)),
    (error) => log.warn(`Failed to reload LLM performance stats: ${errorText(error)}`),
  );
}
