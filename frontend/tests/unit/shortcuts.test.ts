import { describe, expect, it } from "vitest";
import {
  EMPTY_RECORDER,
  acceleratorLabel,
  codesToAccelerator,
  comboRecorderStep,
  holdComboText,
  normaliseCodes,
  parseAccelerator,
  storedHoldCodes,
  validateHoldCodes,
  validateModeShortcut,
  type RecorderKeyEvent,
  type RecorderState,
} from "../../src/shared/shortcutKeys";

const words = { left: "Left", right: "Right" };

describe("hold-trigger validation", () => {
  it.each([
    [[], { ok: false, reason: "empty" }],
    [["ShiftLeft", "KeyA"], { ok: false, reason: "wouldType" }],
    [["KeyA"], { ok: false, reason: "wouldType" }],
    [["ShiftLeft", "F13"], { ok: true, codes: ["ShiftLeft", "F13"] }],
    [["KeyA", "KeyB"], { ok: false, reason: "twoKeys" }],
    [["CapsLock"], { ok: false, reason: "unusable" }],
    [["ControlLeft", "Escape"], { ok: false, reason: "unusable" }],
    [["ControlLeft", "Space"], { ok: false, reason: "reserved" }],
    [["ShiftLeft", "MetaRight", "Digit4"], { ok: false, reason: "reserved" }],
    [["ControlLeft", "Fn"], { ok: false, reason: "unknown" }],
    [["AltRight"], { ok: true, codes: ["AltRight"] }],
    [["AltLeft"], { ok: true, codes: ["AltLeft"], note: "leftModifier" }],
    [["KeyA", "ControlLeft", "ControlLeft"], { ok: true, codes: ["ControlLeft", "KeyA"] }],
  ])("%j gives %j", (codes, expected) => {
    expect(validateHoldCodes(codes)).toEqual(expected);
  });

  it("normalises modifiers first in their fixed order and drops duplicates", () => {
    expect(normaliseCodes(["KeyK", "MetaRight", "ShiftLeft", "ControlRight", "KeyK"])).toEqual([
      "ControlRight",
      "ShiftLeft",
      "MetaRight",
      "KeyK",
    ]);
    expect(storedHoldCodes(["KeyA"])).toEqual([]);
    expect(storedHoldCodes("ControlRight")).toEqual([]);
    expect(storedHoldCodes(["ControlRight"])).toEqual(["ControlRight"]);
  });

  it("labels a lone left modifier and right-side keys with their side", () => {
    expect(holdComboText(["ControlLeft"], words)).toBe("Left ⌃");
    expect(holdComboText(["ControlRight"], words)).toBe("Right ⌃");
    expect(holdComboText(["ControlLeft", "ShiftRight", "PageUp"], words)).toBe("⌃ Right ⇧ PgUp");
  });
});

function run(events: RecorderKeyEvent[]) {
  let state: RecorderState = EMPTY_RECORDER;
  const results = [];
  for (const event of events) {
    const step = comboRecorderStep(state, event);
    state = step.state;
    if (step.result) results.push(step.result);
  }
  return { state, results };
}

describe("combination recorder", () => {
  it("records the largest set of modifiers held at once", () => {
    const { results, state } = run([
      { type: "down", code: "ControlLeft" },
      { type: "down", code: "AltLeft" },
      { type: "up", code: "AltLeft" },
      { type: "up", code: "ControlLeft" },
    ]);
    expect(results).toEqual([{ kind: "combo", codes: ["ControlLeft", "AltLeft"] }]);
    expect(state).toEqual(EMPTY_RECORDER);
  });

  it("records the held modifiers with a key at once, adding flagged modifiers it missed", () => {
    expect(run([{ type: "down", code: "ControlLeft" }, { type: "down", code: "KeyA" }]).results).toEqual([
      { kind: "combo", codes: ["ControlLeft", "KeyA"] },
    ]);
    expect(run([{ type: "down", code: "KeyS", mods: { shift: true, meta: true } }]).results).toEqual([
      { kind: "combo", codes: ["ShiftLeft", "MetaLeft", "KeyS"] },
    ]);
  });

  it("cancels on Escape and answers fn for Fn pressed alone", () => {
    expect(run([{ type: "down", code: "ShiftLeft" }, { type: "down", code: "Escape" }]).results).toEqual([{ kind: "cancel" }]);
    expect(run([{ type: "down", code: "Fn" }]).results).toEqual([{ kind: "fn" }]);
    expect(run([{ type: "down", code: "ShiftLeft" }, { type: "down", code: "Fn" }]).results).toEqual([]);
    expect(run([{ type: "up", code: "KeyA" }, { type: "down" }]).results).toEqual([]);
  });
});

describe("mode shortcuts", () => {
  it("turns codes into accelerators only with exactly one named key", () => {
    expect(codesToAccelerator(["MetaRight", "AltLeft", "ShiftLeft", "KeyT"])).toBe("Alt+Shift+Command+T");
    expect(codesToAccelerator(["ControlLeft", "Digit1"])).toBe("Control+1");
    expect(codesToAccelerator(["AltLeft", "IntlYen"])).toBeUndefined();
    expect(codesToAccelerator(["AltLeft"])).toBeUndefined();
  });

  it("refuses modifier-only, unnamed and duplicate shortcuts", () => {
    expect(validateModeShortcut(["AltLeft", "ShiftLeft"])).toEqual({ ok: false, reason: "needsKey" });
    expect(validateModeShortcut(["AltLeft", "ContextMenu"])).toEqual({ ok: false, reason: "unknown" });
    expect(validateModeShortcut(["KeyQ"])).toEqual({ ok: false, reason: "wouldType" });
    expect(
      validateModeShortcut(["AltLeft", "ShiftLeft", "KeyT"], { translateKey: "Alt+Shift+T", askKey: "Alt+Shift+Space" }, "askKey"),
    ).toEqual({ ok: false, reason: "duplicate", conflict: "translateKey" });
    expect(validateModeShortcut(["AltLeft", "ShiftLeft", "KeyT"], { translateKey: "Alt+Shift+T" }, "translateKey")).toEqual({
      ok: true,
      accel: "Alt+Shift+T",
    });
  });

  it.each([
    ["ctrl+shift+space", "Control+Shift+Space"],
    ["Option + Cmd + up", "Alt+Command+ArrowUp"],
    ["CMDORCTRL+shift+/", "Shift+Command+Slash"],
    ["alt+f13", "Alt+F13"],
    ["Control+Numpad5", "Control+Numpad5"],
    ["alt+keyk", "Alt+K"],
    ["", undefined],
    ["Alt++K", undefined],
    ["Alt+Shift", undefined],
    ["Shift+A", undefined],
    ["Alt+Escape", undefined],
    ["Hyper+K", undefined],
  ])("parses %j as %j", (text, expected) => {
    expect(parseAccelerator(text)).toBe(expected);
  });

  it("shows accelerators in the Windows and the Mac style", () => {
    expect(acceleratorLabel("Control+Alt+PageUp", false)).toBe("Ctrl+Alt+PgUp");
    expect(acceleratorLabel("Shift+Command+Numpad7", false)).toBe("Shift+Win+Num 7");
    expect(acceleratorLabel("Control+Alt+Shift+Command+K", true)).toBe("⌃⌥⇧⌘K");
  });
});
