/**
 * The review card's editing model, as pure functions: edits on the segment list (the general edit
 * that drops the blanks it touches, the spelling edit that leaves blanks alone), the ranges of the
 * delete kinds, spelling slots (finding them in the draft, following edits, the rows), the undo
 * history, the must-settle rule, and the choice of the confirm command and of the labels.
 * Offsets are UTF-16 code units of the rendered draft.
 */
import {
  blankSpans,
  isBlankSegment,
  renderBlank,
  renderSegments,
  segmentVisibility,
  type Blank,
  type BlankSpan,
  type Segment,
  type TextSegment,
  type ValuesById,
} from "../shared/blanks";
import type { ReviewPayload } from "./panelModel";

export interface LexicalSlot {
  id: string;
  start: number;
  end: number;
  heard: string;
  options: string[];
  question?: string;
  allowOther?: boolean;
  nameAnchor?: boolean;
  picked?: string;
  manual?: boolean;
}

export interface LexicalState {
  text: string;
  slots: LexicalSlot[];
}

export interface LexicalChoice {
  heard: string;
  options: string[];
}

export interface ClarificationOption {
  id: string;
  label: string;
  text: string;
}

export interface Clarification {
  label: string;
  options: ClarificationOption[];
}

/** The payload fields the card reads, checked: a field of the wrong type counts as absent. */
export interface CardPayload {
  text: string;
  raw: string;
  sceneId: string;
  speechSecs: number | undefined;
  insertOnly: boolean;
  segments: unknown;
  prompt: string;
  promptType: string;
  managed: boolean;
  blanksProduced: number | undefined;
  approvedLexical: LexicalState | null;
  clarification: Clarification | null;
  lexicalChoices: LexicalChoice[];
  deliveryWarning: string | null;
  deliveryNotice: string | null;
  copyOnConfirm: boolean;
  passiveRecovery: boolean;
  directSession: number | undefined;
}

type Obj = Record<string, unknown>;
const isObject = (v: unknown): v is Obj => v !== null && typeof v === "object" && !Array.isArray(v);
const str = (v: unknown, fallback = "") => (typeof v === "string" ? v : fallback);
const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : undefined);
const texts = (v: unknown) => (Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : []);

function readSlot(raw: unknown): LexicalSlot | null {
  if (!isObject(raw)) return null;
  const start = num(raw.start);
  const end = num(raw.end);
  if (start === undefined || end === undefined || start < 0 || end < start || typeof raw.heard !== "string") return null;
  const slot: LexicalSlot = {
    id: str(raw.id, `${start}-${end}`),
    start,
    end,
    heard: raw.heard,
    options: texts(raw.options),
  };
  if (typeof raw.question === "string" && raw.question.trim() !== "") slot.question = raw.question;
  if (raw.allowOther === true) slot.allowOther = true;
  if (raw.nameAnchor === true) slot.nameAnchor = true;
  if (typeof raw.picked === "string") slot.picked = raw.picked;
  if (raw.manual === true) slot.manual = true;
  return slot;
}

function readClarification(raw: unknown): Clarification | null {
  if (!isObject(raw) || !Array.isArray(raw.options)) return null;
  const options = raw.options
    .filter(isObject)
    .filter((o) => typeof o.label === "string" && typeof o.text === "string")
    .map((o, i) => ({ id: str(o.id, String(i)), label: o.label as string, text: o.text as string }));
  return options.length > 0 ? { label: str(raw.label), options } : null;
}

export function readPayload(p: ReviewPayload): CardPayload {
  const lexical = isObject(p.approvedLexical) ? p.approvedLexical : null;
  return {
    text: str(p.text),
    raw: str(p.raw),
    sceneId: str(p.sceneId),
    speechSecs: num(p.speechSecs),
    insertOnly: p.insertOnly === true,
    segments: p.segments,
    prompt: str(p.prompt),
    promptType: str(p.promptType),
    managed: p.jevManaged === true,
    blanksProduced: num(p.blanksProduced),
    approvedLexical:
      lexical && typeof lexical.text === "string" && Array.isArray(lexical.slots)
        ? { text: lexical.text, slots: lexical.slots.map(readSlot).filter((s): s is LexicalSlot => s !== null) }
        : null,
    clarification: readClarification(p.clarification),
    lexicalChoices: Array.isArray(p.lexicalChoices)
      ? p.lexicalChoices
          .filter(isObject)
          .filter((c) => typeof c.heard === "string")
          .map((c) => ({ heard: c.heard as string, options: texts(c.options) }))
      : [],
    deliveryWarning: typeof p.deliveryWarning === "string" && p.deliveryWarning !== "" ? p.deliveryWarning : null,
    deliveryNotice: typeof p.deliveryNotice === "string" && p.deliveryNotice !== "" ? p.deliveryNotice : null,
    copyOnConfirm: p.copyOnConfirm === true,
    passiveRecovery: p.passiveRecovery === true,
    directSession: num(p.directSession),
  };
}

// ---- text helpers ----

/** CR LF and lone CR become LF. */
export const normalizeNewlines = (text: string) => text.replace(/\r\n?/g, "\n");

const isHigh = (code: number) => code >= 0xd800 && code <= 0xdbff;
const isLow = (code: number) => code >= 0xdc00 && code <= 0xdfff;
const isSpace = (ch: string | undefined) => ch !== undefined && /\s/.test(ch);

export interface Range {
  start: number;
  end: number;
}

const ordered = (r: Range): Range => ({ start: Math.min(r.start, r.end), end: Math.max(r.start, r.end) });

/**
 * The range a delete input removes: the target range when it is not empty, else the selection when
 * it is not empty, else a line part, a word or one character (a whole surrogate pair) from the caret.
 */
export function deleteRange(text: string, inputType: string, selection: Range, target: Range | null): Range {
  if (target && target.start !== target.end) return ordered(target);
  const sel = ordered(selection);
  if (sel.start !== sel.end) return sel;
  const c = Math.min(sel.start, text.length);
  const forward = inputType.includes("Forward");
  if (inputType.includes("Line")) {
    if (forward) {
      const lf = text.indexOf("\n", c);
      return { start: c, end: lf < 0 ? text.length : lf };
    }
    return { start: c === 0 ? 0 : text.lastIndexOf("\n", c - 1) + 1, end: c };
  }
  if (inputType.includes("Word")) {
    if (forward) {
      let e = c;
      while (e < text.length && isSpace(text[e])) e++;
      while (e < text.length && !isSpace(text[e])) e++;
      if (e > c) return { start: c, end: e };
    } else {
      let s = c;
      while (s > 0 && isSpace(text[s - 1])) s--;
      while (s > 0 && !isSpace(text[s - 1])) s--;
      if (s < c) return { start: s, end: c };
    }
  }
  if (forward) {
    if (c >= text.length) return { start: c, end: c };
    const wide = isHigh(text.charCodeAt(c)) && isLow(text.charCodeAt(c + 1));
    return { start: c, end: c + (wide ? 2 : 1) };
  }
  if (c === 0) return { start: 0, end: 0 };
  const wide = c >= 2 && isLow(text.charCodeAt(c - 1)) && isHigh(text.charCodeAt(c - 2));
  return { start: c - (wide ? 2 : 1), end: c };
}

/** Where two texts differ: the common prefix and suffix never split a surrogate pair. */
export function diffRange(before: string, after: string): { start: number; oldEnd: number; newEnd: number } {
  const max = Math.min(before.length, after.length);
  let p = 0;
  while (p < max && before.charCodeAt(p) === after.charCodeAt(p)) p++;
  if (p > 0 && isHigh(before.charCodeAt(p - 1))) p--;
  let q = 0;
  while (q < max - p && before.charCodeAt(before.length - 1 - q) === after.charCodeAt(after.length - 1 - q)) q++;
  if (q > 0 && isLow(before.charCodeAt(before.length - q))) q--;
  return { start: p, oldEnd: before.length - q, newEnd: after.length - q };
}

// ---- segment edits ----

export interface DraftState {
  segments: Segment[];
  values: ValuesById;
}

export interface EditResult extends DraftState {
  a: number;
  b: number;
  caret: number;
  dropped: string[];
}

const isPlain = (s: Segment): s is TextSegment => !isBlankSegment(s);
const hasShowIf = (s: Segment) => s.showIf !== undefined && s.showIf !== null;

/** Adjacent plain-text segments without show conditions merged; empty plain texts left out. */
export function mergeText(segments: Segment[]): Segment[] {
  const out: Segment[] = [];
  for (const s of segments) {
    if (isPlain(s) && s.text === "") continue;
    const last = out[out.length - 1];
    if (last && isPlain(last) && isPlain(s) && !hasShowIf(last) && !hasShowIf(s)) {
      out[out.length - 1] = { text: last.text + s.text };
    } else out.push(s);
  }
  return out;
}

interface Laid {
  segment: Segment;
  start: number;
  end: number;
  shown: boolean;
}

function layout(segments: Segment[], values: ValuesById): Laid[] {
  const shown = segmentVisibility(segments, values);
  let at = 0;
  return segments.map((segment, i) => {
    const text = !shown[i]
      ? ""
      : isBlankSegment(segment)
        ? renderBlank(segment.blank, values[segment.blank.id])
        : segment.text;
    const laid = { segment, start: at, end: at + text.length, shown: shown[i] };
    at += text.length;
    return laid;
  });
}

const withText = (segment: TextSegment, text: string): TextSegment =>
  hasShowIf(segment) ? { text, showIf: segment.showIf } : { text };

/**
 * The general edit: replaces [start, end) of the rendered draft with the insert. Every blank whose
 * range intersects it (or, for a caret, holds it strictly inside) becomes plain text and is reported
 * as dropped; a caret at a blank's edge keeps the blank.
 */
export function generalEdit(state: DraftState, start: number, end: number, insert: string | Segment[]): EditResult {
  const length = renderSegments(state.segments, state.values).length;
  const a = Math.min(start, end, length);
  const b = Math.min(length, Math.max(start, end));
  const before: Segment[] = [];
  const after: Segment[] = [];
  const dropped: string[] = [];
  for (const laid of layout(state.segments, state.values)) {
    let segment = laid.segment;
    const { start: s, end: e } = laid;
    if (!laid.shown) {
      (s <= a ? before : after).push(segment);
      continue;
    }
    if (isBlankSegment(segment)) {
      const hit = a === b ? s < a && a < e : s < b && e > a;
      if (!hit) {
        (e <= a ? before : after).push(segment);
        continue;
      }
      dropped.push(segment.blank.id);
      const text = renderBlank(segment.blank, state.values[segment.blank.id]);
      segment = hasShowIf(segment) ? { text, showIf: segment.showIf } : { text };
    }
    const plain = segment as TextSegment;
    if (s < a) before.push(withText(plain, plain.text.slice(0, Math.min(e, a) - s)));
    if (e > b) after.push(withText(plain, plain.text.slice(Math.max(s, b) - s)));
  }
  const inserted: Segment[] = typeof insert === "string" ? [{ text: insert }] : insert;
  const insertLength = typeof insert === "string" ? insert.length : renderSegments(insert, state.values).length;
  const values = { ...state.values };
  for (const id of dropped) delete values[id];
  return {
    segments: mergeText([...before, ...inserted, ...after]),
    values,
    a,
    b,
    caret: a + insertLength,
    dropped,
  };
}

/**
 * The spelling edit: replaces [a, b) inside plain-text segments only. Null when the range touches
 * a shown blank; no blank is ever dropped.
 */
export function spellingEdit(state: DraftState, a: number, b: number, text: string): EditResult | null {
  const laidOut = layout(state.segments, state.values);
  for (const laid of laidOut) {
    if (laid.shown && isBlankSegment(laid.segment) && laid.start < b && laid.end > a) return null;
  }
  const out: Segment[] = [];
  let placed = false;
  for (const laid of laidOut) {
    const segment = laid.segment;
    if (!laid.shown || isBlankSegment(segment) || laid.end < a || laid.start > b || (laid.end === a && a !== b) || (laid.start === b && a !== b)) {
      out.push(segment);
      continue;
    }
    const head = segment.text.slice(0, Math.max(0, a - laid.start));
    const tail = segment.text.slice(Math.max(0, b - laid.start));
    out.push(withText(segment, placed ? tail : head + text + tail));
    placed = true;
  }
  if (!placed) return null;
  return { segments: mergeText(out), values: state.values, a, b, caret: a + text.length, dropped: [] };
}

/** The draft as the card draws it: one entry per shown segment. */
export function drawnSegments(segments: Segment[], values: ValuesById): { text: string; blank: Blank | null }[] {
  return layout(segments, values)
    .filter((l) => l.shown)
    .map((l) => ({
      text: isBlankSegment(l.segment) ? renderBlank(l.segment.blank, values[l.segment.blank.id]) : l.segment.text,
      blank: isBlankSegment(l.segment) ? l.segment.blank : null,
    }));
}

// ---- spelling slots ----

const codePoints = (s: string) => Array.from(s).length;
const WORD = /\w/;

function occurrences(hay: string, needle: string): number[] {
  const found: number[] = [];
  if (needle === "") return found;
  let from = 0;
  for (;;) {
    const at = hay.indexOf(needle, from);
    if (at < 0) return found;
    found.push(at);
    from = at + needle.length;
  }
}

/** The slots of the words heard with their candidate spellings, over the rendered draft. */
export function findSlots(text: string, choices: LexicalChoice[], spans: BlankSpan[] = []): LexicalSlot[] {
  const pairs: { heard: string; right: string }[] = [];
  for (const choice of choices) {
    const heard = choice.heard.trim();
    for (const option of choice.options) {
      const right = option.trim();
      if (heard !== "" && right !== "" && heard !== right) pairs.push({ heard, right });
    }
  }
  pairs.sort((x, y) => codePoints(y.heard) - codePoints(x.heard));
  const lowered = text.toLowerCase();
  const caseless = lowered.length === text.length;
  const fold = (s: string) => (caseless && s.toLowerCase().length === s.length ? s.toLowerCase() : s);
  const hay = caseless ? lowered : text;
  const rights = new Map<string, string[]>();
  const kept: { start: number; end: number; key: string }[] = [];
  for (const { heard, right } of pairs) {
    const needle = caseless ? fold(heard) : heard;
    // The draft already holding the right spelling, exactly, is no occurrence of the heard word.
    const rightAt = occurrences(text, right);
    const rightNeedle = right;
    const key = heard.toLowerCase();
    for (const at of occurrences(hay, needle)) {
      const end = at + needle.length;
      if (rightAt.some((r) => r <= at && end <= r + rightNeedle.length)) continue;
      if (WORD.test(heard[0]) && at > 0 && WORD.test(text[at - 1])) continue;
      if (WORD.test(heard[heard.length - 1]) && end < text.length && WORD.test(text[end])) continue;
      const list = rights.get(key) ?? [];
      if (!list.includes(right)) list.push(right);
      rights.set(key, list);
      if (!kept.some((k) => k.start < end && at < k.end)) kept.push({ start: at, end, key });
    }
  }
  return kept
    .map(({ start, end, key }) => {
      const here = text.slice(start, end);
      return { id: `${start}-${end}`, start, end, heard: here, options: (rights.get(key) ?? []).filter((r) => r !== here) };
    })
    .filter((slot) => slot.options.length > 0 && !overlapsBlank(slot, spans))
    .sort((x, y) => x.start - y.start);
}

const overlapsBlank = (slot: Range, spans: BlankSpan[]) => spans.some((s) => s.start < slot.end && slot.start < s.end);

/** Moves the slots over a change of the draft: before it they stay, after it they shift, across it they go. */
export function followDraft(state: LexicalState, draft: string): LexicalState {
  if (state.text === draft) return state;
  const { start, oldEnd, newEnd } = diffRange(state.text, draft);
  const delta = newEnd - oldEnd;
  const slots: LexicalSlot[] = [];
  for (const slot of state.slots) {
    if (slot.end <= start) slots.push(slot);
    else if (slot.start >= oldEnd) slots.push({ ...slot, start: slot.start + delta, end: slot.end + delta });
  }
  return { text: draft, slots };
}

export function visibleSlots(state: LexicalState, spans: BlankSpan[]): LexicalSlot[] {
  return state.slots.filter((slot) => !overlapsBlank(slot, spans));
}

export interface SpellingRow {
  slot: LexicalSlot;
  /** "(2/3)" when several visible slots share the heard text, else "". */
  position: string;
  choices: string[];
}

export function spellingRows(slots: LexicalSlot[], managed: boolean): SpellingRow[] {
  return slots.map((slot) => {
    const same = slots.filter((s) => s.heard === slot.heard);
    const position = same.length > 1 ? `(${same.indexOf(slot) + 1}/${same.length})` : "";
    const choices = managed ? [...slot.options] : [slot.heard, ...slot.options].filter((c, i, all) => all.indexOf(c) === i);
    return { slot, position, choices };
  });
}

/** A typed spelling is valid when its trimmed text is not empty and holds no control or format character. */
export const validSpelling = (text: string) => text.trim() !== "" && !/[\p{Cc}\p{Cf}]/u.test(text);

/** The lexical state of a new payload: the prepared one, or slots found from the choices. */
export function initialLexical(payload: CardPayload, segments: Segment[], values: ValuesById): LexicalState {
  const draft = renderSegments(segments, values);
  if (payload.approvedLexical) return payload.approvedLexical;
  return { text: draft, slots: findSlots(draft, payload.lexicalChoices, blankSpans(segments, values)) };
}

// ---- undo ----

export const UNDO_LIMIT = 100;

export interface HistoryEntry {
  segments: Segment[];
  values: ValuesById;
  start: number;
  end: number;
  lexical: LexicalState;
}

/** The history with the entry added, the oldest dropped beyond the limit. */
export function pushHistory(history: HistoryEntry[], entry: HistoryEntry): HistoryEntry[] {
  const next = [...history, entry];
  return next.length > UNDO_LIMIT ? next.slice(next.length - UNDO_LIMIT) : next;
}

// ---- confirm ----

export interface ConfirmCommand {
  cmd: "pelzan_commit" | "pelzan_copy_draft";
  args: Record<string, unknown>;
}

export function confirmCommand(
  payload: CardPayload,
  text: string,
  copyMode: boolean,
  lexical: LexicalState,
): ConfirmCommand {
  if (copyMode || payload.deliveryWarning !== null) {
    const args: Record<string, unknown> = { text };
    if (payload.directSession !== undefined) args.recoverySession = payload.directSession;
    return { cmd: "pelzan_copy_draft", args };
  }
  if (payload.directSession === undefined) return { cmd: "pelzan_commit", args: { text, send: !payload.insertOnly } };
  const args: Record<string, unknown> = { text, send: false, directSession: payload.directSession };
  if (payload.managed) {
    const named = lexical.slots.filter((s) => s.nameAnchor === true && s.manual === true && typeof s.picked === "string");
    if (named.length === 1) {
      const slot = named[0];
      const right = slot.picked as string;
      if (right.trim() !== "" && right !== slot.heard && lexical.text === text && text.slice(slot.start, slot.end) === right) {
        args.nameCorrection = { slotId: slot.id, right, start: slot.start };
      }
    }
  }
  return { cmd: "pelzan_commit", args };
}

export function confirmLabelKey(
  payload: CardPayload,
  copyMode: boolean,
  copiedText: string | null,
  draft: string,
  enterSends: boolean,
): string {
  if (copyMode) return copiedText !== null && copiedText === draft ? "review.copied" : "review.copyDraft";
  if (payload.copyOnConfirm) return "review.copyDraft";
  if (payload.directSession !== undefined || payload.insertOnly || !enterSends) return "review.insert";
  return "review.send";
}

/** The confirm button is shown in full (and in the tab order) for these cards. */
export const fullConfirm = (payload: CardPayload, copyMode: boolean, hasSlots: boolean) =>
  payload.directSession !== undefined ||
  hasSlots ||
  payload.deliveryWarning !== null ||
  payload.deliveryNotice !== null ||
  copyMode;

/** The caution line: the warning's text (then the notice), another warning as it is, or the notice. */
export function cautionLine(
  warning: string | null,
  notice: string | null,
  t: (key: string) => string,
): string {
  if (warning === "notInserted" || warning === "uncertain") {
    const head = t(warning === "notInserted" ? "review.deliveryNotInserted" : "review.deliveryUncertain");
    return notice ? `${head} ${notice}` : head;
  }
  if (warning) return warning;
  return notice ?? "";
}
