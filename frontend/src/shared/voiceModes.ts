/**
 * Voice-mode preferences, kept in the pages' local storage under `pelzan.voiceModes`. Reading
 * always gives a complete, valid record; every write is announced with the window event
 * `pelzan:voice-modes-changed`.
 */
import { useEffect, useState } from "react";
import { MODE_KEY_NAMES, parseAccelerator, type ModeKeyName } from "./shortcutKeys";
import { translateLanguage, type AgentHost } from "./translateLanguages";

export const VOICE_MODES_STORAGE_KEY = "pelzan.voiceModes";
export const VOICE_MODES_CHANGED_EVENT = "pelzan:voice-modes-changed";
/** Window event with detail true while a mode shortcut is being recorded, false after. */
export const SHORTCUT_RECORDING_EVENT = "pelzan:shortcut-recording";

export type EnglishSpelling = "auto" | "us" | "uk";

export interface VoiceModes {
  handsFree: boolean;
  translateLang: string;
  englishSpelling: EnglishSpelling;
  translateShortcut: boolean;
  askShortcut: boolean;
  editShortcut: boolean;
  agentShortcut: boolean;
  translateKey: string;
  askKey: string;
  editKey: string;
  agentKey: string;
  agentHost: AgentHost;
}

export const DEFAULT_VOICE_MODES: Readonly<VoiceModes> = Object.freeze({
  handsFree: true,
  translateLang: "en",
  englishSpelling: "auto",
  translateShortcut: true,
  askShortcut: true,
  editShortcut: true,
  agentShortcut: true,
  translateKey: "Alt+Shift+T",
  askKey: "Alt+Shift+Space",
  editKey: "Alt+Shift+E",
  agentKey: "Alt+Shift+A",
  agentHost: "claude",
});

const BOOLEAN_FIELDS = ["handsFree", "translateShortcut", "askShortcut", "editShortcut", "agentShortcut"] as const;

function storedObject(text: unknown): Record<string, unknown> {
  if (typeof text !== "string") return {};
  try {
    const value: unknown = JSON.parse(text);
    return value !== null && typeof value === "object" && !Array.isArray(value)
      ? (value as Record<string, unknown>)
      : {};
  } catch {
    return {};
  }
}

/** Stored text to a complete record; never fails. */
export function parseVoiceModes(text: unknown): VoiceModes {
  try {
    const raw = storedObject(text);
    const modes: VoiceModes = { ...DEFAULT_VOICE_MODES };
    for (const field of BOOLEAN_FIELDS) {
      if (typeof raw[field] === "boolean") modes[field] = raw[field] as boolean;
    }
    if (typeof raw.translateLang === "string" && translateLanguage(raw.translateLang)) {
      modes.translateLang = raw.translateLang;
    }
    modes.englishSpelling = raw.englishSpelling === "uk" || raw.englishSpelling === "us" ? raw.englishSpelling : "auto";
    modes.agentHost =
      raw.agentHost === "hc" || raw.agentHost === "codex" || raw.agentHost === "agy" ? raw.agentHost : "claude";

    const parsed = new Map<ModeKeyName, string | undefined>();
    const reserved = new Set<string>();
    for (const name of MODE_KEY_NAMES) {
      const accel = parseAccelerator(raw[name]);
      parsed.set(name, accel);
      if (!accel) reserved.add(DEFAULT_VOICE_MODES[name]);
    }
    const taken = new Set<string>();
    for (const name of MODE_KEY_NAMES) {
      const accel = parsed.get(name);
      const chosen = accel && !reserved.has(accel) && !taken.has(accel) ? accel : DEFAULT_VOICE_MODES[name];
      modes[name] = chosen;
      taken.add(chosen);
    }
    return modes;
  } catch {
    return { ...DEFAULT_VOICE_MODES };
  }
}

export function readVoiceModes(storage: Storage | undefined = safeLocalStorage()): VoiceModes {
  try {
    return parseVoiceModes(storage?.getItem(VOICE_MODES_STORAGE_KEY) ?? null);
  } catch {
    return { ...DEFAULT_VOICE_MODES };
  }
}

/** Merges the patch over the current record, stores it and announces it. */
export function writeVoiceModes(
  patch: Partial<VoiceModes>,
  storage: Storage | undefined = safeLocalStorage(),
): VoiceModes {
  const merged: VoiceModes = { ...readVoiceModes(storage), ...patch };
  try {
    storage?.setItem(VOICE_MODES_STORAGE_KEY, JSON.stringify(merged));
  } catch {
    // A full or blocked storage keeps the previous record; the change is still announced.
  }
  if (typeof window !== "undefined") window.dispatchEvent(new Event(VOICE_MODES_CHANGED_EVENT));
  return merged;
}

function safeLocalStorage(): Storage | undefined {
  try {
    return typeof window !== "undefined" ? window.localStorage : undefined;
  } catch {
    return undefined;
  }
}

/** Adds the English spelling rule to a polish prompt. */
export function spellingInstruction(prompt: string, spelling: EnglishSpelling | string): string {
  if (spelling !== "uk" && spelling !== "us") return prompt;
  const variety =
    spelling === "uk" ? "British English (e.g. colour, organise)" : "American English (e.g. color, organize)";
  return (
    `${prompt}\n\nWhen polishing English words, use ${variety} spelling. ` +
    "Preserve names, quotes, code and meaning. Do not translate or change the language."
  );
}

/** The current voice modes, read again after a write in this window or a change in another. */
export function useVoiceModes(): VoiceModes {
  const [modes, setModes] = useState<VoiceModes>(() => readVoiceModes());
  useEffect(() => {
    const reread = () => setModes(readVoiceModes());
    const onStorage = (event: StorageEvent) => {
      if (event.key === null || event.key === VOICE_MODES_STORAGE_KEY) reread();
    };
    window.addEventListener(VOICE_MODES_CHANGED_EVENT, reread);
    window.addEventListener("storage", onStorage);
    return () => {
      window.removeEventListener(VOICE_MODES_CHANGED_EVENT, reread);
      window.removeEventListener("storage", onStorage);
    };
  }, []);
  return modes;
}
