/**
 * What the desktop session offers, as the native side tells it on a Wayland session
 * ("desktop-session" {kind, desktop, trigger, paste, limitation, notice}): how the dictation key
 * is seen and how the text reaches the window that has the focus. An X11 session sends nothing.
 * The shell keeps the last record here; the first run's shortcut step reads it.
 */
import { useSyncExternalStore } from "react";

export interface DesktopSession {
  kind: "wayland";
  desktop: string;
  /**
   * The log line's names: "sway-ipc", "portal-global-shortcuts", "xwayland-only", "left-to-user"
   * (a binding of the user's own in the desktop holds the key), …
   */
  trigger: string;
  /** "virtual-keyboard", "portal-remote-desktop", "xtest", "clipboard-only". */
  paste: string;
  limitation: string;
  /**
   * What just happened that the notice tells first: "hold-ended-by-reload" (sway reloaded its
   * configuration during a hold, which ended there as a dictation of what was said until then),
   * "hold-unheld" (a press sway could not tell from a chord: let go before sway's key repeat's
   * delay, so nothing was recorded).
   */
  note?: string;
  /** True the first time in a run: the main window then shows the notice. */
  notice: boolean;
  /**
   * Where the desktop reads no autostart entries (sway): the line of its own configuration that
   * starts Pelzan with the session; empty elsewhere.
   */
  autostartLine?: string;
}

/** The record of a payload; null for anything that is not one. */
export function desktopSession(payload: unknown): DesktopSession | null {
  if (!payload || typeof payload !== "object") return null;
  const p = payload as Record<string, unknown>;
  if (p.kind !== "wayland" || typeof p.trigger !== "string" || typeof p.paste !== "string") return null;
  const text = (v: unknown) => (typeof v === "string" ? v : "");
  return {
    kind: "wayland",
    desktop: text(p.desktop),
    trigger: p.trigger,
    paste: p.paste,
    limitation: text(p.limitation),
    notice: p.notice === true,
    note: text(p.note),
    autostartLine: text(p.autostartLine),
  };
}

/** The key is seen in every window (the compositor or the portal tells of it). */
export function triggerEverywhere(s: DesktopSession): boolean {
  return s.trigger !== "xwayland-only" && s.trigger !== "left-to-user";
}

/** The text of the trigger's line: what is true of the key on this desktop, and what to do there. */
function triggerLine(s: DesktopSession): string {
  if (s.trigger === "portal-global-shortcuts") return "desktopSession.triggerPortal";
  if (s.trigger === "left-to-user") return "desktopSession.triggerLeftToUser";
  if (triggerEverywhere(s)) return "desktopSession.triggerEverywhere";
  // On sway the key comes through sway's own socket, not through shortcut settings.
  return s.desktop === "sway" ? "desktopSession.triggerX11OnlySway" : "desktopSession.triggerX11Only";
}

/** What the first run's shortcut step says where the key is not seen in every window. */
export function shortcutLimitedKey(s: DesktopSession): string {
  return s.trigger === "left-to-user" ? "desktopSession.shortcutLeftToUser" : "desktopSession.shortcutLimited";
}

/**
 * The key is held on sway through its key repeat: a press shorter than the repeat's delay cannot be
 * told from a chord, so a tap starts nothing there.
 */
export function swayHold(s: DesktopSession | null): boolean {
  return s !== null && s.desktop === "sway" && s.trigger === "sway-ipc";
}

/** The text is pasted into every window (not only into X11 ones). */
export function pasteEverywhere(s: DesktopSession): boolean {
  return s.paste !== "clipboard-only" && s.paste !== "xtest";
}

/**
 * The notice's lines, as keys of the `desktopSession` texts with their values: what works on this
 * desktop and what does not, the trigger first, then the paste.
 */
export function sessionNoticeLines(s: DesktopSession): { key: string; values: Record<string, string> }[] {
  const lines: { key: string; values: Record<string, string> }[] = [];
  if (s.note === "hold-ended-by-reload") lines.push({ key: "desktopSession.holdEndedByReload", values: {} });
  if (s.note === "hold-unheld") lines.push({ key: "desktopSession.holdUnheld", values: {} });
  lines.push({ key: triggerLine(s), values: {} });
  // On sway a tap cannot be told from a chord: what "Tap for hands-free" does there.
  if (swayHold(s)) lines.push({ key: "desktopSession.handsFreeSway", values: {} });
  lines.push({ key: pasteEverywhere(s) ? "desktopSession.pasteEverywhere" : "desktopSession.pasteX11Only", values: {} });
  return lines;
}

let current: DesktopSession | null = null;
const watchers = new Set<() => void>();

export function setDesktopSession(next: DesktopSession | null): void {
  current = next;
  for (const w of watchers) w();
}

export function currentDesktopSession(): DesktopSession | null {
  return current;
}

/** The session record as a React value (null on an X11 session or before the native side told it). */
export function useDesktopSession(): DesktopSession | null {
  return useSyncExternalStore(
    (changed) => {
      watchers.add(changed);
      return () => watchers.delete(changed);
    },
    () => current,
  );
}
