/**
 * Interface texts and languages, shared by the three pages.
 *
 * The English and Chinese tables ship inside this module, so every text is there at once. The
 * language comes from the stored-language entry of the pages' shared local storage, else from the
 * webview's preferred languages; a key resolves through the exact code, its base language and
 * finally Chinese, so any language other than English shows Chinese texts.
 */
import i18next, { type TOptions } from "i18next";
import LanguageDetector from "i18next-browser-languagedetector";
import { initReactI18next } from "react-i18next";
import { IS_WINDOWS } from "../platform";
import "../styles/voice.css";
import { isValidLanguageTag } from "./format";
import en from "./locales/en";
import zh from "./locales/zh";

/** The stored-language entry, read by all three pages (and kept by the application reset). */
export const LANGUAGE_STORAGE_KEY = "pelzan.language";

/** The languages the settings selector offers. */
export const INTERFACE_LANGUAGES = ["zh", "en"] as const;
export type InterfaceLanguage = (typeof INTERFACE_LANGUAGES)[number];

export const FALLBACK_LANGUAGE = "zh";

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
 * The language to use for a code from the webview or from storage: the code when it is a valid
 * language tag, else the fallback language. WebKitGTK reports "C" on a desktop whose locale is
 * C.UTF-8, and such a code must never reach `Intl`.
 */
export function usableLanguage(code: string | null | undefined): string {
  return isValidLanguageTag(code) ? code : FALLBACK_LANGUAGE;
}

const storedLanguage = {
  name: "pelzanStoredLanguage",
  /** The stored code; one that is not a language tag (stored by an earlier version) is removed. */
  lookup(): string | undefined {
    try {
      const storage = usableStorage();
      const code = storage?.getItem(LANGUAGE_STORAGE_KEY);
      if (!code) return undefined;
      if (isValidLanguageTag(code)) return code;
      storage?.removeItem(LANGUAGE_STORAGE_KEY);
      return undefined;
    } catch {
      return undefined;
    }
  },
  cacheUserLanguage(code: string): void {
    if (!isValidLanguageTag(code)) return;
    try {
      usableStorage()?.setItem(LANGUAGE_STORAGE_KEY, code);
    } catch {
      // Without usable storage a choice lasts until the page reloads.
    }
  },
};

const detector = new LanguageDetector();
detector.addDetector(storedLanguage);

export const i18n = i18next.createInstance();

i18n
  .use(detector)
  .use(initReactI18next)
  .init({
    resources,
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
    detection: {
      order: [storedLanguage.name, "navigator"],
      caches: [storedLanguage.name],
      convertDetectedLanguage: usableLanguage,
    },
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

/** Switches every mounted view at once and writes the code to the stored-language entry. */
export async function changeLanguage(code: string): Promise<void> {
  await i18n.changeLanguage(usableLanguage(code));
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
  const stored = storedLanguage.lookup();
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
  storage.clear();
  if (language !== null) storage.setItem(LANGUAGE_STORAGE_KEY, language);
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
