/**
 * Interface texts and languages, shared by the three pages.
 *
 * The English and Chinese tables ship inside this module, so every text is there at once. The
 * language comes from the stored-language entry of the pages' shared local storage, else from the
 * webview's preferred languages; a key resolves through the exact code, its base language and
 * finally Chinese, so any language other than English shows Chinese texts.
 */
import i18next, { type TOptions } from "i18next";
import { initReactI18next } from "react-i18next";
import { IS_WINDOWS } from "../platform";
import "../styles/voice.css";
import { isCLocaleName, isValidLanguageTag } from "./format";
import en from "./locales/en";
import zh from "./locales/zh";

/** The stored-language entry, read by all three pages (and kept by the application reset). */
export const LANGUAGE_STORAGE_KEY = "pelzan.language";

/**
 * Where the stored language came from: "chosen" in the settings, or "detected" from the webview's
 * languages at a first start. Entries stored before this was kept have none.
 */
export const LANGUAGE_SOURCE_KEY = "pelzan.languageSource";

/** The languages the settings selector offers. */
export const INTERFACE_LANGUAGES = ["zh", "en"] as const;
export type InterfaceLanguage = (typeof INTERFACE_LANGUAGES)[number];

export const FALLBACK_LANGUAGE = "zh";

/** The language of the C and POSIX locales, whose messages are English. */
export const C_LOCALE_LANGUAGE = "en-US";

export const resources = {
  en: { translation: en },
  zh: { translation: zh },
} as const;

/** Local storage, when a test write and removal succeed; otherwise none. */
function usableStorage(): Storage | undefined {
  try {
    const storage = window.localStorage;
    const probe = "pelzan.storageProbe";
    storage.setItem(probe, "1");
    storage.removeItem(probe);
    return storage;
  } catch {
    return undefined;
  }
}

/**
 * The language a code of the system stands for: a language tag is itself; the name of the C or
 * POSIX locale ("C", "C.UTF-8", "POSIX": what WebKitGTK reports under such a locale) is English;
 * anything else stands for no language.
 */
export function systemLanguage(code: string | null | undefined): string | undefined {
  if (isCLocaleName(code)) return C_LOCALE_LANGUAGE;
  return isValidLanguageTag(code) ? code : undefined;
}

/**
 * The language to use for a code from the webview or from storage: the language it stands for,
 * else the fallback language. No such code ever reaches `Intl`.
 */
export function usableLanguage(code: string | null | undefined): string {
  return systemLanguage(code) ?? FALLBACK_LANGUAGE;
}

/** The webview's preferred languages in order, then its main language: the first usable one. */
function detectedLanguage(): string | undefined {
  if (typeof navigator === "undefined") return undefined;
  for (const code of [...(navigator.languages ?? []), navigator.language]) {
    const language = systemLanguage(code);
    if (language) return language;
  }
  return undefined;
}

function baseOf(code: string): string {
  return code.split("-")[0].toLowerCase();
}

/** The stored code when it is a language tag. */
function storedCode(storage: Storage | undefined): string | undefined {
  try {
    const code = storage?.getItem(LANGUAGE_STORAGE_KEY);
    return isValidLanguageTag(code) ? code : undefined;
  } catch {
    return undefined;
  }
}

function store(storage: Storage | undefined, code: string, source: "chosen" | "detected"): void {
  try {
    storage?.setItem(LANGUAGE_SOURCE_KEY, source);
    storage?.setItem(LANGUAGE_STORAGE_KEY, code);
  } catch {
    // Without usable storage a choice lasts until the page reloads.
  }
}

/**
 * The language at start: the stored one, else the detected one, which is then stored (so that all
 * three pages use it from the second start on). A stored entry that is no language tag is removed.
 * Earlier versions stored the fallback, "zh", when the webview reported no language tag (as under
 * the C locale) and did not say where an entry came from: such an unmarked "zh" is detected again
 * where the webview's language is English, which a fallback never was. A choice in the settings,
 * and every entry that says where it came from, stands.
 */
function startLanguage(): string {
  const storage = usableStorage();
  let stored: string | null | undefined;
  let source: string | null | undefined;
  try {
    stored = storage?.getItem(LANGUAGE_STORAGE_KEY);
    source = storage?.getItem(LANGUAGE_SOURCE_KEY);
    if (stored && !isValidLanguageTag(stored)) {
      storage?.removeItem(LANGUAGE_STORAGE_KEY);
      storage?.removeItem(LANGUAGE_SOURCE_KEY);
      stored = undefined;
    }
  } catch {
    stored = undefined;
  }
  const detected = detectedLanguage();
  if (stored) {
    const unmarkedFallback = !source && stored === FALLBACK_LANGUAGE;
    if (!unmarkedFallback || !detected || baseOf(detected) !== "en") return stored;
  }
  if (!detected) return FALLBACK_LANGUAGE;
  store(storage, detected, "detected");
  return detected;
}

export const i18n = i18next.createInstance();

i18n.use(initReactI18next).init({
  resources,
  lng: startLanguage(),
  fallbackLng: FALLBACK_LANGUAGE,
  load: "all",
  nonExplicitSupportedLngs: false,
  returnNull: false,
  returnEmptyString: true,
  initAsync: false,
  interpolation: {
    // Texts are rendered as plain text by React; values go in as they are.
    escapeValue: false,
  },
  // A placeholder without a value stays as written.
  missingInterpolationHandler: (_text: string, match: RegExpExecArray | string[]) => match[0],
  react: { useSuspense: false },
});

/** Looks a key up in the current language; `defaultValue` shows when no table has the key. */
export function t(key: string, options?: TOptions): string {
  return i18n.t(key, options) as string;
}

/** The language code in use: as detected (for example zh-CN) or as chosen (`zh`, `en`). */
export function currentLanguage(): string {
  return i18n.language;
}

/**
 * The user's choice: switches every mounted view at once and writes the code to the
 * stored-language entry, where it stands at every later start.
 */
export async function changeLanguage(code: string): Promise<void> {
  const language = usableLanguage(code);
  store(usableStorage(), language, "chosen");
  await i18n.changeLanguage(language);
}

/**
 * The key a text is read under on this platform: texts that differ on Windows live under the key
 * with the suffix "Win", which is used whenever a table holds it.
 */
export function platformKey(key: string): string {
  if (IS_WINDOWS && i18n.exists(`${key}Win`)) return `${key}Win`;
  return key;
}

/** Runs the callback after every change of language; answers the function that stops it. */
export function onLanguageChanged(callback: (code: string) => void): () => void {
  i18n.on("languageChanged", callback);
  return () => i18n.off("languageChanged", callback);
}

/**
 * Follows language changes made in another window (the floating panel and the pick window call
 * this): a change of the stored-language entry to a non-empty value switches this page to it.
 */
export function followStoredLanguage(target: Window = window): () => void {
  const onStorage = (event: StorageEvent) => {
    if (event.key !== LANGUAGE_STORAGE_KEY) return;
    const code = event.newValue;
    if (isValidLanguageTag(code) && code !== i18n.language) void i18n.changeLanguage(code);
  };
  target.addEventListener("storage", onStorage);
  return () => target.removeEventListener("storage", onStorage);
}

export default i18n;

/**
 * Whether downloads should prefer the mirrors reachable from China: when the stored language
 * starts with "zh"; without a stored language, when the webview's language does; with neither,
 * yes.
 */
export function prefersChinaMirrors(): boolean {
  const stored = storedCode(usableStorage());
  if (stored) return stored.toLowerCase().startsWith("zh");
  const own = typeof navigator !== "undefined" ? navigator.language : "";
  if (own) return own.toLowerCase().startsWith("zh");
  return true;
}

/** Clears the pages' local storage as the application reset does, keeping the stored language. */
export function clearPageStorage(): void {
  const storage = usableStorage();
  if (!storage) return;
  const language = storage.getItem(LANGUAGE_STORAGE_KEY);
  const source = storage.getItem(LANGUAGE_SOURCE_KEY);
  storage.clear();
  if (language !== null) storage.setItem(LANGUAGE_STORAGE_KEY, language);
  if (source !== null) storage.setItem(LANGUAGE_SOURCE_KEY, source);
}

/** The tray menu's texts in the current language, as `update_tray_menu` takes them. */
export function trayMenuLabels(): Record<"show" | "skills" | "recorder" | "settings" | "hide" | "quit", string> {
  return {
    show: t("tray.show"),
    skills: t("tray.skills"),
    recorder: t("tray.recorder"),
    settings: t("tray.settings"),
    hide: t("tray.hide"),
    quit: t("tray.quit"),
  };
}
