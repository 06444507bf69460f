import { useEffect, useRef } from "react";
import { invoke } from "../../bridge/core";

/** Dispatched on the main window after a view wrote the preferences. */
export const SETTINGS_UPDATED_EVENT = "pelzan:settings-updated";

export function dispatchSettingsUpdated(target: Window = window): void {
  target.dispatchEvent(new Event(SETTINGS_UPDATED_EVENT));
}

/** Calls the callback whenever a view announces written preferences. */
export function useSettingsUpdated(callback: () => void): void {
  const latest = useRef(callback);
  latest.current = callback;
  useEffect(() => {
    const handler = () => latest.current();
    window.addEventListener(SETTINGS_UPDATED_EVENT, handler);
    return () => window.removeEventListener(SETTINGS_UPDATED_EVENT, handler);
  }, []);
}

/** Shows a web address in the system browser through the opener plugin. */
export function openInBrowser(url: string, program?: string): Promise<void> {
  const args: Record<string, unknown> = { url };
  if (program !== undefined) args.with = program;
  return invoke<void>("plugin:opener|open_url", args);
}
