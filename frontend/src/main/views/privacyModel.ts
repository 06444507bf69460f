/**
 * The rules of the privacy tab that need no view: history sync status and its messages, error
 * kinds, the unsupported-command test, and the application reset that keeps the interface
 * language.
 */
import { invoke } from "../../bridge/core";
import { clearPageStorage } from "../../i18n";
import { errorText } from "../../shared/logger";
import { resetApp } from "../../shared/commands";
import { formatDateTime } from "../../i18n/format";

export type HistorySyncState = "off" | "active" | "signedOut" | "otherAccount";

export interface HistorySyncStatus {
  state: HistorySyncState;
  signedIn: boolean;
  pending: number;
  lastSyncAt: number | null;
  lastError: string | null;
  removalPending: boolean;
  removalNeedsOtherAccount: boolean;
}

const STATES: readonly HistorySyncState[] = ["off", "active", "signedOut", "otherAccount"];

/** Reads a native status record; unknown states count as "off". */
export function parseSyncStatus(raw: unknown): HistorySyncStatus {
  const r = (raw ?? {}) as Record<string, unknown>;
  const state = STATES.includes(r.state as HistorySyncState) ? (r.state as HistorySyncState) : "off";
  const pending = Number(r.pending);
  const last = r.lastSyncAt;
  let lastSyncAt: number | null = null;
  if (typeof last === "number" && Number.isFinite(last) && last > 0) lastSyncAt = last;
  else if (typeof last === "string" && last !== "" && Number.isFinite(Date.parse(last))) lastSyncAt = Date.parse(last);
  let lastError: string | null = null;
  if (typeof r.lastError === "string" && r.lastError !== "") lastError = r.lastError;
  else if (r.lastError && typeof r.lastError === "object" && typeof (r.lastError as { kind?: unknown }).kind === "string") {
    lastError = (r.lastError as { kind: string }).kind;
  }
  return {
    state,
    signedIn: r.signedIn === true,
    pending: Number.isFinite(pending) && pending > 0 ? pending : 0,
    lastSyncAt,
    lastError,
    removalPending: r.removalPending === true,
    removalNeedsOtherAccount: r.removalNeedsOtherAccount === true,
  };
}

export const readSyncStatus = async () => parseSyncStatus(await invoke("history_sync_status"));
export const enableSync = async () => parseSyncStatus(await invoke("history_sync_enable"));
export const disableSync = async () => parseSyncStatus(await invoke("history_sync_disable"));
export const syncNowHistory = async () => parseSyncStatus(await invoke("history_sync_now"));

/**
 * Whether a failed status read means this build has no history sync at all: the command is
 * unknown, refused, or answers that it is not available here ("history_sync_status: not
 * available in this build" carries the command's name).
 */
export function isSyncUnsupported(error: unknown): boolean {
  return /not found|not allowed|unknown command|history_sync_status/i.test(errorText(error));
}

const SYNC_ERROR_KEYS: Record<string, string> = {
  network: "privacy.historySync.errNetwork",
  auth: "privacy.historySync.errAuth",
  rateLimited: "privacy.historySync.errRateLimited",
  conflict: "privacy.historySync.errConflict",
  resetElsewhere: "privacy.historySync.resetElsewhere",
  disabledElsewhere: "privacy.historySync.disabledElsewhere",
};

export function syncErrorKey(kind: string): string {
  return SYNC_ERROR_KEYS[kind] ?? "privacy.historySync.errServer";
}

const FAILURE_KINDS: Record<string, string> = {
  NETWORK: "network",
  AUTH: "auth",
  SERVER: "server",
  CONFLICT: "conflict",
  RATELIMITED: "rateLimited",
};

/** The kind of a failed sync command, from the word after "HISTORY_SYNC_" in its text. */
export function syncFailureKind(error: unknown): string {
  const word = /HISTORY_SYNC_([A-Z]+)/.exec(errorText(error))?.[1];
  return (word && FAILURE_KINDS[word]) || "unknown";
}

export interface SyncMessage {
  key: string;
  options?: Record<string, unknown>;
}

/** The status line of the sync row, or null. */
export function syncMessage(status: HistorySyncStatus, formatTime: (ms: number) => string): SyncMessage | null {
  switch (status.state) {
    case "signedOut":
      return { key: "privacy.historySync.pausedSignedOut" };
    case "otherAccount":
      return { key: "privacy.historySync.pausedOtherAccount" };
    case "active":
      if (status.lastError) return { key: syncErrorKey(status.lastError) };
      if (status.pending > 0) return { key: "privacy.historySync.pending", options: { count: status.pending } };
      if (status.lastSyncAt !== null) return { key: "privacy.historySync.lastSync", options: { time: formatTime(status.lastSyncAt) } };
      return null;
    case "off":
      if (status.lastError === "disabledElsewhere" || status.lastError === "resetElsewhere") {
        return { key: syncErrorKey(status.lastError) };
      }
      return null;
  }
}

export const formatLocalDateTime = (ms: number) =>
  formatDateTime(ms, { year: "numeric", month: "numeric", day: "numeric", hour: "numeric", minute: "numeric", second: "numeric" });

/**
 * Clears the pages' local storage except the interface language, then asks the native side to
 * delete the local data and restart. When the native reset fails, the storage is put back as it
 * was, so the voice modes, sidebar state and notified version are not lost for nothing.
 */
export async function resetKeepingLanguage(): Promise<void> {
  const storage = window.localStorage;
  const saved: [string, string][] = [];
  for (let i = 0; i < storage.length; i++) {
    const key = storage.key(i);
    if (key !== null) saved.push([key, storage.getItem(key) ?? ""]);
  }
  clearPageStorage();
  try {
    await resetApp();
  } catch (error) {
    for (const [key, value] of saved) {
      try {
        storage.setItem(key, value);
      } catch {
        // A full storage keeps what fitted; the rest was in the cleared set anyway.
      }
    }
    throw error;
  }
}
