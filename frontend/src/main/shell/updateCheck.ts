/**
 * The shell's background update check: forced at start and every 15 minutes, unforced (at most
 * once a minute) when the window gains focus or becomes visible. A found version shows the
 * sidebar's update entry and is announced by a system notification at most once, and not on a day
 * on which the reminder count already reached three.
 */
import { notifyUpdate } from "../../shared/commands";
import { createLogger, errorText } from "../../shared/logger";
import type { LoadedConfig } from "../services/config";
import { checkForUpdates, getUpdateState, type VersionInfo } from "../services/updater";
import { NOTIFIED_UPDATE_KEY } from "./pages";

const log = createLogger("pelzan");

export const UNFORCED_GAP_MS = 60_000;
export const FIRST_CHECK_DELAY_MS = 3000;
export const CHECK_INTERVAL_MS = 900_000;
export const MAX_REMINDERS_A_DAY = 3;

export interface UpdateCheckHost {
  now(): number;
  loadConfig(): Promise<LoadedConfig>;
  language(): string;
  t(key: string, options?: Record<string, unknown>): string;
  /** A newer version exists: remember it and show the sidebar entry. */
  onFound(info: VersionInfo): void;
  /** No newer version: hide the sidebar entry. */
  onNone(): void;
}

/** The local calendar date "YYYY-MM-DD", as the native side stamps `lastCheckDate`. */
export function localDate(ms: number): string {
  const d = new Date(ms);
  const pad = (n: number) => String(n).padStart(2, "0");
  return `${String(d.getFullYear()).padStart(4, "0")}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

export class BackgroundUpdateCheck {
  private running = false;
  private lastBegan: number | null = null;

  constructor(private readonly host: UpdateCheckHost) {}

  async run(forced: boolean): Promise<void> {
    if (this.running) return;
    const now = this.host.now();
    if (!forced && this.lastBegan !== null && now - this.lastBegan < UNFORCED_GAP_MS) return;
    this.running = true;
    this.lastBegan = now;
    try {
      const config = await this.host.loadConfig();
      if (config.checkUpdates === false) return;
      const check = await checkForUpdates(this.host.language());
      const info = check.versionInfo;
      if (!check.hasUpdate || !info) {
        this.host.onNone();
        return;
      }
      this.host.onFound(info);
      if (readNotified() === info.version) return;
      const state = await getUpdateState();
      if (state.lastCheckDate === localDate(Date.now()) && state.remindCountToday >= MAX_REMINDERS_A_DAY) return;
      try {
        const shown = await notifyUpdate(
          this.host.t("update.notifyTitle"),
          this.host.t("update.notifyBody", { version: info.version }),
        );
        if (shown === true) writeNotified(info.version);
      } catch (error) {
        log.warn(`Update notification failed: ${errorText(error)}`);
      }
    } catch (error) {
      log.warn(`Update check failed: ${errorText(error)}`);
    } finally {
      this.running = false;
    }
  }
}

function readNotified(): string | null {
  try {
    return window.localStorage.getItem(NOTIFIED_UPDATE_KEY);
  } catch {
    return null;
  }
}

function writeNotified(version: string): void {
  try {
    window.localStorage.setItem(NOTIFIED_UPDATE_KEY, version);
  } catch {
    // The next check may notify again; nothing else depends on it.
  }
}
