import { afterAll, afterEach, describe, expect, it, vi } from "vitest";
import en from "../../src/i18n/locales/en";
import zh from "../../src/i18n/locales/zh";

type Tree = { [key: string]: string | Tree };

function flatten(tree: Tree, prefix = ""): Map<string, string> {
  const out = new Map<string, string>();
  for (const [k, v] of Object.entries(tree)) {
    const key = prefix ? `${prefix}.${k}` : k;
    if (typeof v === "string") out.set(key, v);
    else for (const [kk, vv] of flatten(v, key)) out.set(kk, vv);
  }
  return out;
}

const EN = flatten(en as unknown as Tree);
const ZH = flatten(zh as unknown as Tree);

function setNavigatorLanguages(languages: string[]) {
  vi.spyOn(navigator, "languages", "get").mockReturnValue(languages);
  vi.spyOn(navigator, "language", "get").mockReturnValue(languages[0] ?? "");
}

async function freshI18n() {
  vi.resetModules();
  return import("../../src/i18n");
}

afterEach(() => vi.restoreAllMocks());
// The files after this one load the page's modules afresh, not the copies made here under other
// system languages.
afterAll(() => vi.resetModules());

describe("tables", () => {
  it("hold the same keys in both languages except the English plural pair", () => {
    const onlyEn = [...EN.keys()].filter((k) => !ZH.has(k));
    const onlyZh = [...ZH.keys()].filter((k) => !EN.has(k));
    expect(onlyEn.sort()).toEqual(["home.diary.dictations_one", "home.diary.dictations_other"]);
    expect(onlyZh).toEqual(["home.diary.dictations"]);
    expect(EN.size).toBe(1179);
    expect(ZH.size).toBe(1178);
  });

  it("use the same placeholders for a key in both languages", () => {
    const names = (text: string) => [...text.matchAll(/\{\{(\w+)\}\}/g)].map((m) => m[1]).sort();
    for (const [key, text] of EN) {
      const zhKey = key.replace(/_(one|other)$/, "");
      expect(names(ZH.get(zhKey) ?? ""), key).toEqual(names(text));
    }
  });

  it.each([
    ["pick.tryAgain", "Could not apply that. Try again or select the word again.", "暂时没改成功，请重试或重新划选。"],
    ["transcribe.capsule.listening", "Listening", "正在听"],
    ["transcribe.status.llmErrorTimeout", "Taking too long", "这次等得有点久"],
    ["review.waitingForSpeech", "Finishing your dictation before sending. Esc to cancel.", "补说还在整理，完成后会发送。Esc 取消。"],
    ["holdTrigger.custom.error.wouldTypeWin", "{{key}} on its own types text. Add Ctrl, Alt or Win, or use a function key such as F13.", "{{key}} 单独按会直接打字。请配合 Ctrl、Alt 或 Win 使用，或换成 F13 这类功能键。"],
    ["settings.system.autoMic", "Auto (Follow system)", "自动（跟随系统）"],
    ["onboarding.shortcutTest.keyWin", "Right Ctrl", "右 Ctrl"],
    ["update.notifyBody", "{{version}} is ready. Click “Update to {{version}}” in the sidebar to install.", "{{version}} 已可更新，点侧栏的「更新到 {{version}}」安装。"],
    ["connectors.categories.dev", "Dev", "研发"],
  ])("carry %s word for word", (key, english, chinese) => {
    expect(EN.get(key)).toBe(english);
    expect(ZH.get(key)).toBe(chinese);
  });

  it("mark only the About description with inline bold markup", () => {
    const marked = [...EN].filter(([, v]) => v.includes("<b>")).map(([k]) => k);
    expect(marked).toEqual(["settings.about.description"]);
  });
});

describe("language detection and lookup", () => {
  it("starts in English on an en-US system and stores the detected code", async () => {
    setNavigatorLanguages(["en-US", "zh-CN"]);
    const { t, currentLanguage, LANGUAGE_STORAGE_KEY } = await freshI18n();
    expect(currentLanguage()).toBe("en-US");
    expect(localStorage.getItem(LANGUAGE_STORAGE_KEY)).toBe("en-US");
    expect(t("common.error")).toBe("Error");
  });

  it("shows Chinese texts for a language it has no table for", async () => {
    setNavigatorLanguages(["fr-FR"]);
    const { t } = await freshI18n();
    expect(t("common.error")).toBe("错误");
  });

  it("prefers the stored-language entry over the system's languages", async () => {
    setNavigatorLanguages(["en-US"]);
    localStorage.setItem("pelzan.language", "zh");
    localStorage.setItem("pelzan.languageSource", "chosen");
    const { t } = await freshI18n();
    expect(t("common.cancel")).toBe("取消");
  });

  // WebKitGTK reports "C" on a desktop whose locale is C.UTF-8; Intl throws for such codes. The
  // C and POSIX locales are the ones whose messages are English.
  it.each([["C"], ["POSIX"], ["C.UTF-8"], ["c.utf8"]])(
    "starts in English for the webview's language %j, the name of the C locale, and stores en-US",
    async (reported) => {
      setNavigatorLanguages([reported]);
      const { t, currentLanguage, changeLanguage, LANGUAGE_STORAGE_KEY } = await freshI18n();
      expect(currentLanguage()).toBe("en-US");
      expect(t("common.error")).toBe("Error");
      expect(localStorage.getItem(LANGUAGE_STORAGE_KEY)).toBe("en-US");
      await changeLanguage(reported);
      expect(currentLanguage()).toBe("en-US");
      expect(() => new Intl.DateTimeFormat(currentLanguage())).not.toThrow();
    },
  );

  it.each([[""], ["en_US"]])(
    "shows the fallback for the webview's language %j, which is no language tag, and stores nothing",
    async (reported) => {
      setNavigatorLanguages([reported]);
      const { currentLanguage, changeLanguage, LANGUAGE_STORAGE_KEY } = await freshI18n();
      expect(currentLanguage()).toBe("zh");
      // A fallback is no language found: the next start detects again.
      expect(localStorage.getItem(LANGUAGE_STORAGE_KEY)).toBeNull();
      await changeLanguage(reported);
      expect(currentLanguage()).toBe("zh");
      expect(() => new Intl.DateTimeFormat(currentLanguage())).not.toThrow();
    },
  );

  // Earlier versions stored the fallback "zh" when the webview reported "C", and kept no source:
  // an unmarked "zh" is detected again where the system's language is English, and nothing else
  // a user may have chosen is touched.
  it.each([
    // stored, source, webview language, language at start, stored after it
    ["zh", null, "en-US", "en-US", "en-US"],
    ["zh", null, "C", "en-US", "en-US"],
    ["zh", null, "de-DE", "zh", "zh"],
    ["zh", null, "zh-CN", "zh", "zh"],
    ["zh", "chosen", "en-US", "zh", "zh"],
    ["zh", "detected", "en-GB", "zh", "zh"],
    ["en", null, "zh-CN", "en", "en"],
    ["zh-CN", null, "en-US", "zh-CN", "zh-CN"],
    ["fr-FR", "detected", "en-US", "fr-FR", "fr-FR"],
  ])("with %j stored (source %j) on a %j system starts in %j", async (stored, source, reported, language, after) => {
    localStorage.setItem("pelzan.language", stored);
    if (source) localStorage.setItem("pelzan.languageSource", source);
    setNavigatorLanguages([reported]);
    const { currentLanguage } = await freshI18n();
    expect(currentLanguage()).toBe(language);
    expect(localStorage.getItem("pelzan.language")).toBe(after);
  });

  it("keeps a language chosen in the settings at every later start, whatever the system says", async () => {
    setNavigatorLanguages(["en-US"]);
    const first = await freshI18n();
    expect(first.currentLanguage()).toBe("en-US");
    expect(localStorage.getItem("pelzan.languageSource")).toBe("detected");
    await first.changeLanguage("zh");
    expect(localStorage.getItem("pelzan.language")).toBe("zh");
    expect(localStorage.getItem("pelzan.languageSource")).toBe("chosen");
    for (const reported of ["en-US", "C"]) {
      setNavigatorLanguages([reported]);
      const later = await freshI18n();
      expect(later.currentLanguage()).toBe("zh");
      expect(later.t("common.cancel")).toBe("取消");
    }
  });

  it("replaces an invalid stored language of an earlier run at start", async () => {
    setNavigatorLanguages(["en-US"]);
    localStorage.setItem("pelzan.language", "C");
    const { currentLanguage, followStoredLanguage, LANGUAGE_STORAGE_KEY } = await freshI18n();
    expect(currentLanguage()).toBe("en-US");
    expect(localStorage.getItem(LANGUAGE_STORAGE_KEY)).toBe("en-US");
    // Another window's write of such a code is not followed either.
    const stop = followStoredLanguage();
    window.dispatchEvent(new StorageEvent("storage", { key: LANGUAGE_STORAGE_KEY, newValue: "POSIX" }));
    expect(currentLanguage()).toBe("en-US");
    stop();
  });

  it("stores nothing when local storage cannot be written", async () => {
    setNavigatorLanguages(["en-GB"]);
    const setItem = vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("blocked");
    });
    const { t } = await freshI18n();
    expect(t("common.ok")).toBe("OK");
    setItem.mockRestore();
    expect(localStorage.getItem("pelzan.language")).toBeNull();
  });

  it("picks English plural forms by count and the one Chinese form for every count", async () => {
    setNavigatorLanguages(["en"]);
    const { t, changeLanguage } = await freshI18n();
    expect(t("home.diary.dictations", { count: 1 })).toBe("1 dictation");
    expect(t("home.diary.dictations", { count: 2 })).toBe("2 dictations");
    await changeLanguage("zh");
    expect(t("home.diary.dictations", { count: 1 })).toBe("1 条听写");
    expect(t("home.diary.dictations", { count: 2 })).toBe("2 条听写");
  });

  it("fills placeholders, keeps one without a value, and falls back to a default text or the key", async () => {
    setNavigatorLanguages(["en"]);
    const { t, changeLanguage } = await freshI18n();
    expect(t("pick.noReplacement", { heard: "张" })).toBe("Heard “张”. Try saying it another way.");
    expect(t("download.errorDesc")).toBe("{{name}} download failed. You can retry or select another downloaded model.");
    expect(t("nav.settingsSubtitle", { defaultValue: "Preferences" })).toBe("Preferences");
    expect(t("nav.settingsSubtitle")).toBe("nav.settingsSubtitle");
    await changeLanguage("zh");
    expect(t("pick.noReplacement", { heard: "张" })).toBe("听到“张”，请换个说法再试。");
  });

  it("writes a chosen language to the stored entry and follows another window's change", async () => {
    setNavigatorLanguages(["zh-CN"]);
    const { t, changeLanguage, followStoredLanguage, currentLanguage } = await freshI18n();
    await changeLanguage("en");
    expect(localStorage.getItem("pelzan.language")).toBe("en");
    const stop = followStoredLanguage();
    window.dispatchEvent(new StorageEvent("storage", { key: "pelzan.language", newValue: "zh" }));
    await Promise.resolve();
    expect(currentLanguage()).toBe("zh");
    expect(t("common.close")).toBe("关闭");
    window.dispatchEvent(new StorageEvent("storage", { key: "pelzan.language", newValue: "" }));
    window.dispatchEvent(new StorageEvent("storage", { key: "other", newValue: "en" }));
    await Promise.resolve();
    expect(currentLanguage()).toBe("zh");
    stop();
  });

  it("reads the Windows form of a text where the tables have one", async () => {
    setNavigatorLanguages(["en"]);
    const { t, platformKey } = await freshI18n();
    expect(platformKey("onboarding.step1Title")).toBe("onboarding.step1TitleWin");
    expect(t(platformKey("onboarding.step1Title"))).toBe("Turn on the microphone");
    expect(platformKey("onboarding.micTitle")).toBe("onboarding.micTitle");
  });
});

describe("other readers of the stored language", () => {
  it("prefers the mirrors reachable from China unless the language says otherwise", async () => {
    setNavigatorLanguages(["en-US"]);
    const { prefersChinaMirrors, changeLanguage } = await freshI18n();
    expect(prefersChinaMirrors()).toBe(false);
    await changeLanguage("zh");
    expect(prefersChinaMirrors()).toBe(true);
    localStorage.clear();
    expect(prefersChinaMirrors()).toBe(false);
    vi.spyOn(navigator, "language", "get").mockReturnValue("");
    expect(prefersChinaMirrors()).toBe(true);
  });

  it("keeps the stored language when the pages' storage is cleared", async () => {
    setNavigatorLanguages(["en"]);
    const { clearPageStorage } = await freshI18n();
    localStorage.setItem("pelzan.voiceModes", "{}");
    clearPageStorage();
    expect(localStorage.getItem("pelzan.voiceModes")).toBeNull();
    expect(localStorage.getItem("pelzan.language")).toBe("en");
    expect(localStorage.getItem("pelzan.languageSource")).toBe("detected");
  });

  it("relabels the tray menu with the tray texts and logs a failure", async () => {
    setNavigatorLanguages(["en"]);
    await freshI18n();
    const { FakeNative } = await import("../support/fakeNative");
    const { relabelTrayMenu } = await import("../../src/main/tray");
    const native = new FakeNative().install().on("update_tray_menu", null).on("log_from_frontend", null);
    await relabelTrayMenu();
    expect(native.calls[0]).toEqual({
      cmd: "update_tray_menu",
      args: { labels: { show: "Show Pelzan", skills: "Skills", recorder: "Recorder", settings: "Settings", hide: "Hide", quit: "Quit Pelzan" } },
    });
    native.fail("update_tray_menu", "no tray");
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    await relabelTrayMenu();
    expect(warn).toHaveBeenCalledWith("[Tray] Tray menu relabel failed: no tray");
  });
});
