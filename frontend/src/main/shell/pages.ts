/** The main window's pages, settings tabs and the local-storage switches of the shell. */

export type PageId = "home" | "digital-twin" | "dictionary" | "memory" | "skills" | "library" | "settings" | "account";
export type SettingsTab = "system" | "connectors" | "privacy" | "about";

export interface NavEntry {
  id: PageId;
  labelKey: string;
}

/** The sidebar's main list, in order; "library" only with experimental pages. */
export const MAIN_NAV: readonly NavEntry[] = [
  { id: "home", labelKey: "nav.home" },
  { id: "digital-twin", labelKey: "nav.digitalTwin" },
  { id: "dictionary", labelKey: "nav.dictionary" },
  { id: "memory", labelKey: "nav.memory" },
  { id: "skills", labelKey: "nav.skills" },
];
export const LIBRARY_NAV: NavEntry = { id: "library", labelKey: "nav.library" };

export const SETTINGS_TABS: readonly { id: SettingsTab; labelKey: string }[] = [
  { id: "system", labelKey: "settings.tabs.system" },
  { id: "connectors", labelKey: "settings.tabs.connectors" },
  { id: "privacy", labelKey: "settings.tabs.privacy" },
  { id: "about", labelKey: "settings.tabs.about" },
];

/** +1 when the new tab does not come before the old one, else -1 (the tab's entry direction). */
export function tabDirection(from: SettingsTab, to: SettingsTab): 1 | -1 {
  const index = (tab: SettingsTab) => SETTINGS_TABS.findIndex((t) => t.id === tab);
  return index(to) >= index(from) ? 1 : -1;
}

export const SIDEBAR_COLLAPSED_KEY = "pelzan.sidebarCollapsed";
export const EXPERIMENTAL_PANELS_KEY = "pelzan.showExperimentalPanels";
export const NOTIFIED_UPDATE_KEY = "pelzan.notifiedUpdateVersion";
export const EXPERIMENTAL_PANELS_CHANGED_EVENT = "pelzan:experimental-panels-changed";

function storage(): Storage | undefined {
  try {
    return window.localStorage;
  } catch {
    return undefined;
  }
}

function readFlag(key: string): boolean {
  try {
    return storage()?.getItem(key) === "1";
  } catch {
    return false;
  }
}

export const readSidebarCollapsed = () => readFlag(SIDEBAR_COLLAPSED_KEY);
export const readExperimentalPanels = () => readFlag(EXPERIMENTAL_PANELS_KEY);

export function writeSidebarCollapsed(collapsed: boolean): void {
  try {
    storage()?.setItem(SIDEBAR_COLLAPSED_KEY, collapsed ? "1" : "0");
  } catch {
    // Without usable storage the choice lasts until the page reloads.
  }
}

/** `navigate-to` payloads this window follows; others (the recorder among them) change nothing. */
export function navigationTarget(payload: unknown): { page: PageId; tab?: SettingsTab } | null {
  switch (payload) {
    case "settings":
      return { page: "settings", tab: "system" };
    case "skills":
      return { page: "skills" };
    case "account":
      return { page: "account" };
    default:
      return null;
  }
}
