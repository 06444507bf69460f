/**
 * The review card's state record: what a card holds between renders, the state of a card that has
 * just received a payload, and the calls made from it at confirm and cancel (the blanks outcome,
 * learning from settled corrections).
 */
import { invoke } from "../bridge/core";
import {
  blankChanged,
  countBlanks,
  isBlankSegment,
  renderBlank,
  sanitizeSegments,
  uiLeaves,
  type Blank,
  type LeafValue,
  type Segment,
  type ValuesById,
} from "../shared/blanks";
import type { ReviewPayload } from "./panelModel";
import {
  initialLexical,
  readPayload,
  type CardPayload,
  type HistoryEntry,
  type LexicalState,
  type Range,
} from "./reviewModel";

export const TONES = ["original", "gentle", "encouraging", "direct"] as const;
export type Tone = (typeof TONES)[number];

export interface ToneState {
  base: { text: string; segments: Segment[]; values: ValuesById } | null;
  current: Tone;
  shown: string;
  cache: Map<Tone, string>;
}

export interface SendWait {
  via: string;
  kind: "dictation" | "rewrite";
  timer: ReturnType<typeof setTimeout> | undefined;
}

export interface CardState {
  source: ReviewPayload | null;
  payload: CardPayload | null;
  segments: Segment[];
  values: ValuesById;
  changed: Set<string>;
  lexical: LexicalState;
  revision: number;
  undo: HistoryEntry[];
  redo: HistoryEntry[];
  delivering: boolean;
  closing: boolean;
  copyMode: { warning: string; source: ReviewPayload } | null;
  copiedText: string | null;
  tone: ToneState;
  pendingTone: Tone | null;
  toneRequest: number;
  sendWait: SendWait | null;
  waitingShown: boolean;
  lastSelection: Range | null;
  compositionSelection: Range | null;
  composing: boolean;
  openedAt: number;
  editLogged: boolean;
  openBlank: { id: string; pinned: boolean } | null;
  blanksShown: number;
  enterSends: boolean;
  toneOptions: boolean;
  lastTarget: string | null;
  otherOpen: string | null;
  preview: { id: string; field: string; value: LeafValue } | null;
  popupOpenedAt: Map<string, number>;
  lastPick: { key: string; at: number } | null;
  term: { id: string; wrong: string; right: string; added: boolean } | null;
  termsAdded: Set<string>;
  everChanged: Set<string>;
  autoLearn: boolean;
  placement: { left: number; top: number } | null;
  room: number;
}

export const freshTone = (): ToneState => ({ base: null, current: "original", shown: "", cache: new Map() });

export function emptyState(): CardState {
  return {
    source: null,
    payload: null,
    segments: [],
    values: {},
    changed: new Set(),
    lexical: { text: "", slots: [] },
    revision: 0,
    undo: [],
    redo: [],
    delivering: false,
    closing: false,
    copyMode: null,
    copiedText: null,
    tone: freshTone(),
    pendingTone: null,
    toneRequest: 0,
    sendWait: null,
    waitingShown: false,
    lastSelection: null,
    compositionSelection: null,
    composing: false,
    openedAt: 0,
    editLogged: false,
    openBlank: null,
    blanksShown: 0,
    enterSends: true,
    toneOptions: false,
    lastTarget: null,
    otherOpen: null,
    preview: null,
    popupOpenedAt: new Map(),
    lastPick: null,
    term: null,
    termsAdded: new Set(),
    everChanged: new Set(),
    autoLearn: true,
    placement: null,
    room: 0,
  };
}

/** The state of a card that has just received a payload. */
export function openState(source: ReviewPayload, previous: CardState): CardState {
  const p = readPayload(source);
  const segments = sanitizeSegments(p.segments, p.managed) ?? (p.text === "" ? [] : [{ text: p.text }]);
  const next = emptyState();
  next.source = source;
  next.payload = p;
  next.segments = segments;
  next.lexical = initialLexical(p, segments, {});
  next.openedAt = Date.now();
  next.blanksShown = countBlanks(segments);
  next.toneRequest = previous.toneRequest + 1;
  // A wait of the previous card must not outlive it.
  if (previous.sendWait) clearTimeout(previous.sendWait.timer);
  return next;
}

/** After a commit: each settled correction is learned (its default text wrong, its text now right). */
export function learnFromBlanks(st: CardState, blanks: Blank[]): void {
  for (const blank of blanks) {
    if (blank.kind !== "fix" || st.termsAdded.has(blank.id)) continue;
    if (!uiLeaves(blank.ui).some((leaf) => leaf.type === "choice" || leaf.type === "respeak" || leaf.type === "text")) continue;
    if (!blankChanged(blank, st.values[blank.id])) continue;
    const wrong = renderBlank(blank, undefined);
    const right = renderBlank(blank, st.values[blank.id]);
    if (wrong.trim() === "" || right.trim() === "" || wrong === right) continue;
    invoke("pelzan_learn", { wrong, right }).catch(() => {});
  }
}

/** Reports the blanks outcome of a card that had blanks produced for it. */
export function reportBlanks(st: CardState, outcome: "confirm" | "cancel"): void {
  const p = st.payload;
  if (!p || p.blanksProduced === undefined) return;
  const blanksChanged = st.segments.filter(
    (segment) => isBlankSegment(segment) && blankChanged(segment.blank, st.values[segment.blank.id]),
  ).length;
  invoke("pelzan_event", {
    kind: "blanks",
    fields: { blanksProduced: p.blanksProduced, blanksShown: st.blanksShown, blanksChanged, outcome },
  }).catch(() => {});
}
