/**
 * The update client: thin operations over the updater's commands that also write the updater's
 * log lines. The About page, the update dialog and the shell's background check use them.
 */
import { invoke } from "../../bridge/core";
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
