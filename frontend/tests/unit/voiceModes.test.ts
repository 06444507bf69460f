import { act, renderHook } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import {
  DEFAULT_VOICE_MODES,
  VOICE_MODES_CHANGED_EVENT,
  VOICE_MODES_STORAGE_KEY,
  parseVoiceModes,
  readVoiceModes,
  spellingInstruction,
  useVoiceModes,
  writeVoiceModes,
} from "../../src/shared/voiceModes";

describe("voice-mode preferences", () => {
  it("gives the defaults for anything that is not a stored object", () => {
    for (const text of [null, "", "not json", "[1,2]", "42", "null"]) {
      expect(parseVoiceModes(text)).toEqual(DEFAULT_VOICE_MODES);
    }
  });

  it("keeps valid fields and replaces the rest by their defaults", () => {
    const modes = parseVoiceModes(
      JSON.stringify({ handsFree: false, askShortcut: "yes", translateLang: "pt-BR", englishSpelling: "uk", agentHost: "codex" }),
    );
    expect(modes).toMatchObject({ handsFree: false, askShortcut: true, translateLang: "pt-BR", englishSpelling: "uk", agentHost: "codex" });
    expect(parseVoiceModes(JSON.stringify({ translateLang: "xx", englishSpelling: "au", agentHost: "vim" }))).toMatchObject({
      translateLang: "en",
      englishSpelling: "auto",
      agentHost: "claude",
    });
  });

  it.each([
    [{ askKey: "ctrl+shift+space" }, { askKey: "Control+Shift+Space" }],
    [{ translateKey: "Alt+Shift+K", askKey: "Alt+Shift+K" }, { translateKey: "Alt+Shift+K", askKey: "Alt+Shift+Space" }],
    [{ translateKey: "Alt+Shift+Space", askKey: "broken" }, { translateKey: "Alt+Shift+T", askKey: "Alt+Shift+Space" }],
    [{ editKey: "Alt+Shift+T" }, { translateKey: "Alt+Shift+T", editKey: "Alt+Shift+E" }],
  ])("reads mode keys %j as %j", (stored, expected) => {
    expect(parseVoiceModes(JSON.stringify(stored))).toMatchObject(expected);
  });

  it("merges a write over the stored record, stores it and announces it", () => {
    localStorage.setItem(VOICE_MODES_STORAGE_KEY, JSON.stringify({ handsFree: false }));
    const announced = vi.fn();
    window.addEventListener(VOICE_MODES_CHANGED_EVENT, announced);
    const merged = writeVoiceModes({ translateLang: "ja" });
    window.removeEventListener(VOICE_MODES_CHANGED_EVENT, announced);
    expect(merged).toMatchObject({ handsFree: false, translateLang: "ja" });
    expect(readVoiceModes()).toEqual(merged);
    expect(announced).toHaveBeenCalledTimes(1);
  });

  it("still announces a write that storage refused", () => {
    const announced = vi.fn();
    window.addEventListener(VOICE_MODES_CHANGED_EVENT, announced);
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("quota");
    });
    expect(writeVoiceModes({ handsFree: false }).handsFree).toBe(false);
    window.removeEventListener(VOICE_MODES_CHANGED_EVENT, announced);
    expect(announced).toHaveBeenCalledTimes(1);
  });

  it("adds the English spelling rule to a prompt", () => {
    expect(spellingInstruction("Polish.", "auto")).toBe("Polish.");
    expect(spellingInstruction("Polish.", "uk")).toBe(
      "Polish.\n\nWhen polishing English words, use British English (e.g. colour, organise) spelling. Preserve names, quotes, code and meaning. Do not translate or change the language.",
    );
    expect(spellingInstruction("P", "us")).toContain("use American English (e.g. color, organize) spelling.");
  });
});

describe("voice modes in a view", () => {
  it("follow writes in this window and changes made by another", () => {
    const { result } = renderHook(() => useVoiceModes());
    expect(result.current.handsFree).toBe(true);
    act(() => void writeVoiceModes({ handsFree: false }));
    expect(result.current.handsFree).toBe(false);
    localStorage.setItem(VOICE_MODES_STORAGE_KEY, JSON.stringify({ translateLang: "de" }));
    act(() => void window.dispatchEvent(new StorageEvent("storage", { key: VOICE_MODES_STORAGE_KEY })));
    expect(result.current).toMatchObject({ handsFree: true, translateLang: "de" });
  });
});
