import { describe, expect, it } from "vitest";
import { desktopSession, sessionNoticeLines, shortcutLimitedKey, triggerEverywhere } from "../../src/main/desktopSession";
import en from "../../src/i18n/locales/en";
import zh from "../../src/i18n/locales/zh";

const session = (desktop: string, trigger: string) =>
  desktopSession({ kind: "wayland", desktop, trigger, paste: "virtual-keyboard", limitation: "", notice: true })!;

describe("what the main window tells of the trigger", () => {
  it.each([
    ["sway", "sway-ipc", "desktopSession.triggerEverywhere", true],
    ["sway", "left-to-user", "desktopSession.triggerLeftToUser", false],
    ["sway", "xwayland-only", "desktopSession.triggerX11OnlySway", false],
    ["GNOME", "xwayland-only", "desktopSession.triggerX11Only", false],
    ["KDE", "portal-global-shortcuts", "desktopSession.triggerPortal", true],
  ])("on %s with %s", (desktop, trigger, key, everywhere) => {
    const s = session(desktop, trigger);
    expect(sessionNoticeLines(s)[0].key).toBe(key);
    expect(triggerEverywhere(s)).toBe(everywhere);
  });

  it("tells first that a reload of sway ended the hold, and then what works", () => {
    const s = desktopSession({
      kind: "wayland", desktop: "sway", trigger: "sway-ipc", paste: "virtual-keyboard", limitation: "", notice: true,
      note: "hold-ended-by-reload",
    })!;
    expect(sessionNoticeLines(s).map((l) => l.key)).toEqual([
      "desktopSession.holdEndedByReload",
      "desktopSession.triggerEverywhere",
      "desktopSession.handsFreeSway",
      "desktopSession.pasteEverywhere",
    ]);
    expect(en.desktopSession.holdEndedByReload).toBeTruthy();
    expect(zh.desktopSession.holdEndedByReload).toBeTruthy();
  });

  it("tells first that a press was too short for sway, what to do, and that a tap does nothing there, in both languages", () => {
    const s = desktopSession({
      kind: "wayland", desktop: "sway", trigger: "sway-ipc", paste: "virtual-keyboard", limitation: "", notice: true,
      note: "hold-unheld",
    })!;
    expect(sessionNoticeLines(s).map((l) => l.key)).toEqual([
      "desktopSession.holdUnheld",
      "desktopSession.triggerEverywhere",
      "desktopSession.handsFreeSway",
      "desktopSession.pasteEverywhere",
    ]);
    expect(en.desktopSession.holdUnheld).toContain("hold the key a little longer");
    expect(en.desktopSession.holdUnheld).toContain("0.6 s");
    expect(zh.desktopSession.holdUnheld).toContain("0.6 秒");
    expect(en.desktopSession.handsFreeSway).toContain("“Tap for hands-free” does not work on sway");
    expect(zh.desktopSession.handsFreeSway).toContain("轻按免按住");
    // Only sway's own binding holds the key by its repeat: elsewhere a tap works.
    expect(sessionNoticeLines(session("KDE", "portal-global-shortcuts")).map((l) => l.key)).not.toContain(
      "desktopSession.handsFreeSway",
    );
  });

  it("says on sway that the user's own binding holds Right Ctrl, in both languages, without other desktops' settings", () => {
    const s = session("sway", "left-to-user");
    expect(shortcutLimitedKey(s)).toBe("desktopSession.shortcutLeftToUser");
    for (const texts of [en.desktopSession, zh.desktopSession]) {
      expect(texts.triggerLeftToUser).toMatch(/sway/);
      expect(texts.triggerLeftToUser).not.toMatch(/KDE|GNOME/);
      expect(texts.triggerX11OnlySway).not.toMatch(/KDE|GNOME/);
    }
    expect(en.desktopSession.triggerLeftToUser).toContain(
      "Right Ctrl is bound in your sway configuration; the program leaves it to you",
    );
  });
});
