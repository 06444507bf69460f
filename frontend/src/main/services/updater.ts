/**
 * The update client: thin operations over the updater's commands that also write the updater's
 * log lines. The About page, the update dialog and the shell's background check use them.
 */
import { invoke } from "../../bridge/core";
import { listen, type UnlistenFn } from "../../bridge/event";
import { createLogger, errorText } from "../../shared/logger";

const log = createLogger("updater");

export interface VersionInfo {
  version: string;
  currentVersion: string;
  date: string;
  body: string;
  downloadUrl: string;
  signature: string;
}

export interface UpdateCheck {
  hasUpdate: boolean;
  versionInfo?: VersionInfo;
  currentVersion: string;
}

export interface DownloadProgress {
  /** Bytes downloaded so far. */
  downloaded: number;
  /** Bytes in all; 0 when the server did not say. */
  totalSize: number;
  /** Percent done. */
  progress: number;
}

export const DOWNLOAD_PROGRESS_EVENT = "download-progress";

export interface UpdateState {
  lastCheckDate: string;
  lastVersionChecked: string;
  remindCountToday: number;
  downloadComplete: boolean;
}

const FALLBACK_STATE: UpdateState = { lastCheckDate: "", lastVersionChecked: "", remindCountToday: 0, downloadComplete: false };

const str = (v: unknown) => (typeof v === "string" ? v : v === undefined || v === null ? "" : String(v));

export async function getCurrentVersion(): Promise<string> {
  try {
    const version = str(await invoke("get_app_version"));
    log.debug(`Current version: ${version}`);
    return version;
  } catch (error) {
    log.warn(`Failed to get current version: ${errorText(error)}`);
    return "unknown";
  }
}

export async function getUpdateState(): Promise<UpdateState> {
  try {
    const answer = (await invoke<Record<string, unknown>>("get_update_state")) ?? {};
    log.debug(`Update state: ${JSON.stringify(answer)}`);
    return {
      lastCheckDate: str(answer.lastCheckDate),
      lastVersionChecked: str(answer.lastVersionChecked),
      remindCountToday: Number(answer.remindCountToday ?? 0) || 0,
      downloadComplete: answer.downloadComplete === true,
    };
  } catch (error) {
    log.warn(`Failed to get update state: ${errorText(error)}`);
    return { ...FALLBACK_STATE };
  }
}

export async function checkForUpdates(language: string): Promise<UpdateCheck> {
  log.info("[Updater] Checking for updates (V2)...");
  try {
    const answer = await invoke<Record<string, unknown> | null>("check_for_updates_v2", { language });
    if (!answer) {
      const currentVersion = await getCurrentVersion();
      log.info("[Updater] Already on latest version");
      return { hasUpdate: false, currentVersion };
    }
    const versionInfo: VersionInfo = {
      version: str(answer.version),
      currentVersion: str(answer.currentVersion),
      date: str(answer.date),
      body: str(answer.notes),
      downloadUrl: str(answer.url),
      signature: str(answer.signature),
    };
    log.info(`[Updater] Update available: ${versionInfo.currentVersion} -> ${versionInfo.version}`);
    return { hasUpdate: true, versionInfo, currentVersion: versionInfo.currentVersion };
  } catch (error) {
    log.error(`[Updater] Failed to check for updates: ${errorText(error)}`);
    throw error;
  }
}

const num = (v: unknown) => {
  const n = typeof v === "number" ? v : Number(v);
  return Number.isFinite(n) ? n : 0;
};

/**
 * Checks again, then downloads and installs the found version; each `download-progress` payload is
 * handed to the callback. On success the installer takes over and the program exits.
 */
export async function downloadAndInstall(onProgress: (progress: DownloadProgress) => void, language: string): Promise<void> {
  log.info("[Updater] Starting download and install (V2)...");
  let unlisten: UnlistenFn | null = null;
  try {
    const check = await checkForUpdates(language);
    const info = check.versionInfo;
    if (!check.hasUpdate || !info || !info.downloadUrl) {
      log.warn("[Updater] No update available or no download URL");
      throw new Error("No update available");
    }
    if (!info.downloadUrl || !info.signature) throw new Error("Missing download URL or signature");
    log.info(`[Updater] Download URL: ${info.downloadUrl}`);
    log.info(`[Updater] Version: ${info.version}`);
    try {
      unlisten = await listen<Record<string, unknown>>(DOWNLOAD_PROGRESS_EVENT, (event) => {
        const p = event.payload ?? {};
        onProgress({ downloaded: num(p.downloaded), totalSize: num(p.totalSize), progress: num(p.progress) });
      });
    } catch (error) {
      log.warn(`[Updater] Failed to listen to download progress events: ${errorText(error)}`);
    }
    await invoke("download_and_install_update_v2", { url: info.downloadUrl, signature: info.signature });
    log.info("[Updater] Download and install complete");
  } catch (error) {
    log.error(`[Updater] Failed to download and install update: ${errorText(error)}`);
    throw error;
  } finally {
    unlisten?.();
  }
}

/** Asks the native side to stop a running download; its failure is only written to the console. */
export async function cancelDownload(): Promise<void> {
  try {
    await invoke("cancel_download_v2");
  } catch (error) {
    console.error("Failed to cancel download:", error);
  }
}

const NOTES_SEPARATOR = "\n---\n";

/** The part of the release notes for the interface language (notes of two parts: Chinese first). */
export function releaseNotesFor(notes: string, language: string): string {
  const parts = notes.split(NOTES_SEPARATOR);
  if (parts.length !== 2) return notes;
  return (language.toLowerCase().startsWith("zh") ? parts[0] : parts[1]).trim();
}

const MIB = 1_048_576;

/** A byte count as megabytes with one decimal; nothing for zero or less. */
export function formatMegabytes(bytes: number): string {
  if (!(bytes > 0)) return "";
  return `${(bytes / MIB).toFixed(1)} MB`;
}
