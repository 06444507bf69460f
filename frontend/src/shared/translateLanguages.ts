/** Target languages of the translate voice mode: code, English name and the label shown. */
export interface TranslateLanguage {
  code: string;
  englishName: string;
  label: string;
}

export const TRANSLATE_LANGUAGES: readonly TranslateLanguage[] = [
  { code: "en", englishName: "English", label: "English" },
  { code: "en-US", englishName: "American English", label: "English (US)" },
  { code: "en-GB", englishName: "British English", label: "English (UK)" },
  { code: "zh-CN", englishName: "Simplified Chinese", label: "简体中文" },
  { code: "zh-TW", englishName: "Traditional Chinese", label: "繁體中文" },
  { code: "ja", englishName: "Japanese", label: "日本語" },
  { code: "ko", englishName: "Korean", label: "한국어" },
  { code: "es", englishName: "Spanish", label: "Español" },
  { code: "es-MX", englishName: "Mexican Spanish", label: "Español (México)" },
  { code: "fr", englishName: "French", label: "Français" },
  { code: "de", englishName: "German", label: "Deutsch" },
  { code: "pt", englishName: "Portuguese", label: "Português" },
  { code: "pt-BR", englishName: "Brazilian Portuguese", label: "Português (Brasil)" },
  { code: "it", englishName: "Italian", label: "Italiano" },
  { code: "ru", englishName: "Russian", label: "Русский" },
  { code: "ar", englishName: "Arabic", label: "العربية" },
  { code: "vi", englishName: "Vietnamese", label: "Tiếng Việt" },
  { code: "th", englishName: "Thai", label: "ไทย" },
  { code: "id", englishName: "Indonesian", label: "Bahasa Indonesia" },
];

export function translateLanguage(code: string): TranslateLanguage | undefined {
  return TRANSLATE_LANGUAGES.find((l) => l.code === code);
}

/** Agent hosts a dictated task can go to. */
export const AGENT_HOSTS = [
  { id: "claude", name: "Claude Code" },
  { id: "hc", name: "Herdr (hc)" },
  { id: "codex", name: "Codex" },
  { id: "agy", name: "Antigravity" },
] as const;

export type AgentHost = (typeof AGENT_HOSTS)[number]["id"];
