/** Relabels the tray menu in the interface language (on mount and after every language change). */
import { invoke } from "../bridge/core";
import { trayMenuLabels } from "../i18n";
import { createLogger, errorText } from "../shared/logger";

const log = createLogger("Tray");

export async function relabelTrayMenu(): Promise<void> {
  try {
    await invoke("update_tray_menu", { labels: trayMenuLabels() });
  } catch (error) {
    log.warn(`Tray menu relabel failed: ${errorText(error)}`);
  }
}
