/**
 * The shortcut-key model: physical key codes, their labels, validation of hold-to-talk
 * combinations, the recorder that turns key events into a combination, and accelerator texts for
 * the mode shortcuts.
 */

export const MODIFIER_CODES = [
  "ControlLeft",
  "ControlRight",
  "AltLeft",
  "AltRight",
  "ShiftLeft",
  "ShiftRight",
  "MetaLeft",
  "MetaRight",
] as const;

export type ModifierName = "ctrl" | "alt" | "shift" | "meta";

const MODIFIER_NAME: Record<string, ModifierName> = {
  ControlLeft: "ctrl",
  ControlRight: "ctrl",
  AltLeft: "alt",
  AltRight: "alt",
  ShiftLeft: "shift",
  ShiftRight: "shift",
  MetaLeft: "meta",
  MetaRight: "meta",
};

export const MODIFIER_SYMBOL: Record<ModifierName, string> = {
  ctrl: "⌃",
  alt: "⌥",
  shift: "⇧",
  meta: "⌘",
};

const LEFT_CODE_OF: Record<ModifierName, string> = {
  ctrl: "ControlLeft",
  alt: "AltLeft",
  shift: "ShiftLeft",
  meta: "MetaLeft",
};

export function isModifier(code: string): boolean {
  return code in MODIFIER_NAME;
}

export function modifierName(code: string): ModifierName | undefined {
  return MODIFIER_NAME[code];
}

export function isRightSide(code: string): boolean {
  return code.endsWith("Right");
}

export function isFunctionKey(code: string): boolean {
  const m = /^F(\d{1,2})$/.exec(code);
  return m !== null && Number(m[1]) >= 1 && Number(m[1]) <= 20;
}

/** Labels of the known non-modifier codes; any code not here is unknown. */
export const KEY_LABELS: Readonly<Record<string, string>> = (() => {
  const labels: Record<string, string> = {
    Space: "Space",
    Enter: "↩",
    Tab: "⇥",
    Backspace: "⌫",
    Delete: "⌦",
    Escape: "Esc",
    CapsLock: "⇪",
    ArrowLeft: "←",
    ArrowRight: "→",
    ArrowUp: "↑",
    ArrowDown: "↓",
    Home: "Home",
    End: "End",
    PageUp: "PgUp",
    PageDown: "PgDn",
    Insert: "Insert",
    ContextMenu: "Menu",
    Minus: "-",
    Equal: "=",
    BracketLeft: "[",
    BracketRight: "]",
    Backslash: "\\",
    Semicolon: ";",
    Quote: "'",
    Backquote: "`",
    Comma: ",",
    Period: ".",
    Slash: "/",
    IntlBackslash: "§",
    IntlYen: "¥",
    IntlRo: "ろ",
    NumLock: "Clear",
    NumpadDecimal: "Num .",
    NumpadMultiply: "Num *",
    NumpadAdd: "Num +",
    NumpadDivide: "Num /",
    NumpadEnter: "Num ↩",
    NumpadSubtract: "Num -",
    NumpadEqual: "Num =",
    NumpadComma: "Num ,",
  };
  for (let i = 1; i <= 20; i++) labels[`F${i}`] = `F${i}`;
  for (let d = 0; d <= 9; d++) {
    labels[`Digit${d}`] = String(d);
    labels[`Numpad${d}`] = `Num ${d}`;
  }
  for (let c = 65; c <= 90; c++) {
    const letter = String.fromCharCode(c);
    labels[`Key${letter}`] = letter;
  }
  return labels;
})();

/** Duplicates removed; modifiers first in their fixed order, then the other codes as given. */
export function normaliseCodes(codes: readonly string[]): string[] {
  const unique = [...new Set(codes)];
  const mods = MODIFIER_CODES.filter((m) => unique.includes(m));
  return [...mods, ...unique.filter((c) => !isModifier(c))];
}

export type HoldRejection = "empty" | "unknown" | "twoKeys" | "unusable" | "wouldType" | "reserved";

export type HoldValidation =
  | { ok: true; codes: string[]; note?: "leftModifier" }
  | { ok: false; reason: HoldRejection };

const RESERVED: ReadonlyArray<{ mods: ModifierName[]; key: string }> = [
  { mods: ["meta"], key: "KeyQ" },
  { mods: ["meta"], key: "KeyW" },
  { mods: ["meta"], key: "Tab" },
  { mods: ["meta"], key: "Space" },
  { mods: ["ctrl"], key: "Space" },
  { mods: ["meta", "shift"], key: "Digit3" },
  { mods: ["meta", "shift"], key: "Digit4" },
  { mods: ["meta", "shift"], key: "Digit5" },
  { mods: ["ctrl", "meta"], key: "KeyQ" },
];

function modifierSet(codes: readonly string[]): ModifierName[] {
  const names = new Set<ModifierName>();
  for (const c of codes) {
    const n = modifierName(c);
    if (n) names.add(n);
  }
  return [...names].sort();
}

function isReserved(mods: ModifierName[], key: string): boolean {
  const joined = mods.join("+");
  return RESERVED.some((r) => r.key === key && [...r.mods].sort().join("+") === joined);
}

export function validateHoldCodes(codes: readonly string[]): HoldValidation {
  const list = normaliseCodes(codes);
  if (list.length === 0) return { ok: false, reason: "empty" };
  if (list.some((c) => !isModifier(c) && !(c in KEY_LABELS))) return { ok: false, reason: "unknown" };
  const keys = list.filter((c) => !isModifier(c));
  if (keys.length > 1) return { ok: false, reason: "twoKeys" };
  if (keys.length === 1) {
    const key = keys[0];
    if (key === "Escape" || key === "CapsLock") return { ok: false, reason: "unusable" };
    const mods = modifierSet(list);
    const shiftOnly = mods.length === 1 && mods[0] === "shift";
    if (!isFunctionKey(key) && (mods.length === 0 || shiftOnly)) return { ok: false, reason: "wouldType" };
    if (isReserved(mods, key)) return { ok: false, reason: "reserved" };
    return { ok: true, codes: list };
  }
  if (list.length === 1 && !isRightSide(list[0])) return { ok: true, codes: list, note: "leftModifier" };
  return { ok: true, codes: list };
}

/** The stored custom trigger as validated codes, or an empty list. */
export function storedHoldCodes(stored: unknown): string[] {
  if (!Array.isArray(stored) || !stored.every((c) => typeof c === "string")) return [];
  const result = validateHoldCodes(stored as string[]);
  return result.ok ? result.codes : [];
}

export interface SideWords {
  left: string;
  right: string;
}

export function holdCodeLabels(codes: readonly string[], words: SideWords): string[] {
  return codes.map((code) => {
    const name = modifierName(code);
    if (!name) return KEY_LABELS[code] ?? code;
    const symbol = MODIFIER_SYMBOL[name];
    if (isRightSide(code)) return `${words.right} ${symbol}`;
    if (codes.length === 1) return `${words.left} ${symbol}`;
    return symbol;
  });
}

export function holdComboText(codes: readonly string[], words: SideWords): string {
  return holdCodeLabels(codes, words).join(" ");
}

// ---- combination recorder ----

export interface RecorderState {
  held: string[];
  peak: string[];
}

export interface RecorderKeyEvent {
  type: "down" | "up";
  code?: string;
  mods?: Partial<Record<ModifierName, boolean>>;
}

export type RecorderResult = { kind: "cancel" } | { kind: "fn" } | { kind: "combo"; codes: string[] };

export const EMPTY_RECORDER: RecorderState = { held: [], peak: [] };

export function comboRecorderStep(
  state: RecorderState,
  event: RecorderKeyEvent,
): { state: RecorderState; result?: RecorderResult } {
  const code = event.code;
  if (!code) return { state };
  if (event.type === "down" && code === "Escape") return { state: EMPTY_RECORDER, result: { kind: "cancel" } };
  if (code === "Fn") {
    if (event.type === "down" && state.held.length === 0) return { state: EMPTY_RECORDER, result: { kind: "fn" } };
    return { state };
  }
  if (isModifier(code)) {
    if (event.type === "down") {
      const held = state.held.includes(code) ? state.held : normaliseCodes([...state.held, code]);
      const peak = held.length > state.peak.length ? held : state.peak;
      return { state: { held, peak } };
    }
    const held = state.held.filter((c) => c !== code);
    if (held.length === 0 && state.peak.length > 0) {
      return { state: EMPTY_RECORDER, result: { kind: "combo", codes: state.peak } };
    }
    return { state: { held, peak: state.peak } };
  }
  if (event.type === "up") return { state };
  const mods = [...state.held];
  const heldNames = new Set(mods.map((c) => modifierName(c)));
  for (const name of ["ctrl", "alt", "shift", "meta"] as ModifierName[]) {
    if (event.mods?.[name] && !heldNames.has(name)) mods.push(LEFT_CODE_OF[name]);
  }
  const normalisedMods = normaliseCodes(mods);
  return {
    state: { held: normalisedMods, peak: [] },
    result: { kind: "combo", codes: normaliseCodes([...normalisedMods, code]) },
  };
}

// ---- accelerators ----

const MODIFIER_WORD: Record<ModifierName, string> = {
  ctrl: "Control",
  alt: "Alt",
  shift: "Shift",
  meta: "Command",
};
const ACCEL_MODIFIER_ORDER: ModifierName[] = ["ctrl", "alt", "shift", "meta"];

const NAMED_ACCEL_KEYS = [
  "Space", "Enter", "Tab", "Backspace", "Delete", "ArrowLeft", "ArrowRight", "ArrowUp", "ArrowDown",
  "Home", "End", "PageUp", "PageDown", "Insert", "Minus", "Equal", "BracketLeft", "BracketRight",
  "Backslash", "Semicolon", "Quote", "Backquote", "Comma", "Period", "Slash", "NumLock",
  "NumpadDecimal", "NumpadMultiply", "NumpadAdd", "NumpadDivide", "NumpadEnter", "NumpadSubtract",
  "NumpadEqual",
];

/** The accelerator key name of a code, or undefined when the key has none. */
export function acceleratorKeyName(code: string): string | undefined {
  if (NAMED_ACCEL_KEYS.includes(code)) return code;
  if (isFunctionKey(code)) return code;
  let m = /^Digit(\d)$/.exec(code);
  if (m) return m[1];
  m = /^Numpad(\d)$/.exec(code);
  if (m) return code;
  m = /^Key([A-Z])$/.exec(code);
  if (m) return m[1];
  return undefined;
}

/** The code of an accelerator key name (the inverse of acceleratorKeyName). */
function codeOfAcceleratorKey(name: string): string | undefined {
  if (NAMED_ACCEL_KEYS.includes(name) || isFunctionKey(name) || /^Numpad\d$/.test(name)) return name;
  if (/^\d$/.test(name)) return `Digit${name}`;
  if (/^[A-Z]$/.test(name)) return `Key${name}`;
  return undefined;
}

export function codesToAccelerator(codes: readonly string[]): string | undefined {
  const keys = codes.filter((c) => !isModifier(c));
  if (keys.length !== 1) return undefined;
  const keyName = acceleratorKeyName(keys[0]);
  if (!keyName) return undefined;
  const present = new Set(codes.map((c) => modifierName(c)).filter(Boolean));
  const words = ACCEL_MODIFIER_ORDER.filter((m) => present.has(m)).map((m) => MODIFIER_WORD[m]);
  return [...words, keyName].join("+");
}

export const MODE_KEY_NAMES = ["translateKey", "askKey", "editKey", "agentKey"] as const;
export type ModeKeyName = (typeof MODE_KEY_NAMES)[number];

export type ModeShortcutValidation =
  | { ok: true; accel: string }
  | { ok: false; reason: HoldRejection | "needsKey" | "duplicate"; conflict?: ModeKeyName };

export function validateModeShortcut(
  codes: readonly string[],
  modes?: Partial<Record<ModeKeyName, string>>,
  ownKey?: ModeKeyName,
): ModeShortcutValidation {
  const list = normaliseCodes(codes);
  if (list.length > 0 && list.every(isModifier)) return { ok: false, reason: "needsKey" };
  const hold = validateHoldCodes(list);
  if (!hold.ok) return { ok: false, reason: hold.reason };
  const accel = codesToAccelerator(list);
  if (!accel) return { ok: false, reason: "unknown" };
  if (modes) {
    for (const name of MODE_KEY_NAMES) {
      if (name !== ownKey && modes[name] === accel) return { ok: false, reason: "duplicate", conflict: name };
    }
  }
  return { ok: true, accel };
}

const PUNCTUATION_CODE: Record<string, string> = {
  "-": "Minus",
  "=": "Equal",
  "[": "BracketLeft",
  "]": "BracketRight",
  "\\": "Backslash",
  ";": "Semicolon",
  "'": "Quote",
  "`": "Backquote",
  ",": "Comma",
  ".": "Period",
  "/": "Slash",
};

const MODIFIER_ALIASES: Record<string, string> = {
  CONTROL: "ControlLeft",
  CTRL: "ControlLeft",
  ALT: "AltLeft",
  OPTION: "AltLeft",
  SHIFT: "ShiftLeft",
  COMMAND: "MetaLeft",
  CMD: "MetaLeft",
  SUPER: "MetaLeft",
  COMMANDORCONTROL: "MetaLeft",
  CMDORCTRL: "MetaLeft",
};

const ARROW_ALIASES: Record<string, string> = {
  UP: "ArrowUp",
  DOWN: "ArrowDown",
  LEFT: "ArrowLeft",
  RIGHT: "ArrowRight",
};

const ALL_KEY_CODES = Object.keys(KEY_LABELS);

function codeOfKeyPart(part: string): string | undefined {
  const direct = codeOfAcceleratorKey(part);
  if (direct) return direct;
  const upper = part.toUpperCase();
  const byAccelName = codeOfAcceleratorKey(upper.length === 1 ? upper : part);
  if (byAccelName) return byAccelName;
  const named = NAMED_ACCEL_KEYS.find((n) => n.toUpperCase() === upper);
  if (named) return named;
  const byCode = ALL_KEY_CODES.find((c) => c.toUpperCase() === upper);
  if (byCode) return byCode;
  if (upper in ARROW_ALIASES) return ARROW_ALIASES[upper];
  return PUNCTUATION_CODE[part];
}

/** Reads a stored accelerator text; answers its canonical form, or undefined when it is invalid. */
export function parseAccelerator(text: unknown): string | undefined {
  if (typeof text !== "string" || text.trim() === "") return undefined;
  const parts = text.split("+").map((p) => p.trim());
  if (parts.some((p) => p === "")) return undefined;
  const codes: string[] = [];
  for (let i = 0; i < parts.length; i++) {
    const upper = parts[i].toUpperCase();
    const last = i === parts.length - 1;
    if (!last) {
      const mod = MODIFIER_ALIASES[upper];
      if (!mod) return undefined;
      codes.push(mod);
      continue;
    }
    if (upper in MODIFIER_ALIASES) return undefined;
    const code = codeOfKeyPart(parts[i]);
    if (!code) return undefined;
    codes.push(code);
  }
  const result = validateModeShortcut(codes);
  return result.ok ? result.accel : undefined;
}

const WINDOWS_KEY_DISPLAY: Record<string, string> = {
  ArrowLeft: "←",
  ArrowRight: "→",
  ArrowUp: "↑",
  ArrowDown: "↓",
  Enter: "↩",
  Tab: "⇥",
  Backspace: "⌫",
  Delete: "⌦",
  PageUp: "PgUp",
  PageDown: "PgDn",
  Minus: "-",
  Equal: "=",
  BracketLeft: "[",
  BracketRight: "]",
  Backslash: "\\",
  Semicolon: ";",
  Quote: "'",
  Backquote: "`",
  Comma: ",",
  Period: ".",
  Slash: "/",
  NumLock: "Clear",
  NumpadDecimal: "Num .",
  NumpadMultiply: "Num *",
  NumpadAdd: "Num +",
  NumpadDivide: "Num /",
  NumpadEnter: "Num ↩",
  NumpadSubtract: "Num -",
  NumpadEqual: "Num =",
};

/** Display text of an accelerator: Windows style ("Ctrl+Alt+PgUp") or Mac style ("⌃⌥PgUp"). */
export function acceleratorLabel(accel: string, macStyle: boolean): string {
  const parts = accel.split("+").filter((p) => p !== "");
  const shown = parts.map((part) => {
    const upper = part.toUpperCase();
    if (macStyle) {
      if (upper === "CONTROL" || upper === "CTRL") return MODIFIER_SYMBOL.ctrl;
      if (upper === "ALT" || upper === "OPTION") return MODIFIER_SYMBOL.alt;
      if (upper === "SHIFT") return MODIFIER_SYMBOL.shift;
      if (upper === "COMMAND" || upper === "CMD" || upper === "SUPER") return MODIFIER_SYMBOL.meta;
      return part;
    } else {
      if (upper === "CONTROL") return "Ctrl";
      if (upper === "COMMAND" || upper === "SUPER" || upper === "CMD") return "Win";
    }
    if (part in WINDOWS_KEY_DISPLAY) return WINDOWS_KEY_DISPLAY[part];
    const numpadDigit = /^Numpad(\d)$/.exec(part);
    if (numpadDigit) return `Num ${numpadDigit[1]}`;
    return part;
  });
  return shown.join(macStyle ? "" : "+");
}
