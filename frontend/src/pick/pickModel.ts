/**
 * The pick window's records and small rules: the opening payload, the usage-log place, the
 * re-recognition prompt and the re-spoken text sent for candidates.
 */

export type PickMode = "post_insert" | "selection" | string;

/** Payload of `pelzan-pick-open` and answer of `pelzan_get_pick`. */
export interface PickPayload {
  selected: string;
  before: string;
  after: string;
  raw: string;
  sceneId: string;
  seq: number;
  above: boolean;
  mode: PickMode;
  presetCandidates: string[];
  autoDismissMs: number | null;
}

export type PickStatus = "loading" | "idle" | "listening" | "transcribing" | "applying";
export type VoiceKind = "respeak" | "describe";
export type ApplyKind = "candidate_pick" | "respeak" | "describe" | "delete";

export const POST_INSERT_CHIPS = 3;
export const DEFAULT_COUNTDOWN_MS = 6500;
export const RECEIPT_MS = 950;
export const PROMPT_CONTEXT_CHARS = 40;
/** Tells the language model that the user describes the character's shape or a word holding it. */
export const DESCRIBE_MARKER = "（用户在描述字形或组词）";

const text = (v: unknown) => (typeof v === "string" ? v : "");

/** A payload from the native side, or none when it is absent or has no usable sequence number. */
export function readPickPayload(value: unknown): PickPayload | null {
  if (!value || typeof value !== "object") return null;
  const v = value as Record<string, unknown>;
  if (typeof v.seq !== "number" || !Number.isFinite(v.seq)) return null;
  const preset = Array.isArray(v.presetCandidates) ? v.presetCandidates.filter((c) => typeof c === "string") : [];
  return {
    selected: text(v.selected),
    before: text(v.before),
    after: text(v.after),
    raw: text(v.raw),
    sceneId: text(v.sceneId),
    seq: v.seq,
    above: v.above === true,
    mode: text(v.mode),
    presetCandidates: preset as string[],
    autoDismissMs: typeof v.autoDismissMs === "number" && Number.isFinite(v.autoDismissMs) ? v.autoDismissMs : null,
  };
}

export const isPostInsert = (p: PickPayload) => p.mode === "post_insert";

/** The place a usage record names: every mode but post-insert counts as in-place. */
export const usageWhere = (p: PickPayload) => (isPostInsert(p) ? "post_insert" : "inplace");

/** Context for re-recognising a word: 40 characters on either side of it, trimmed. */
export function initialPrompt(p: PickPayload): string {
  const before = Array.from(p.before);
  const after = Array.from(p.after);
  return (
    before.slice(Math.max(0, before.length - PROMPT_CONTEXT_CHARS)).join("") +
    p.selected +
    after.slice(0, PROMPT_CONTEXT_CHARS).join("")
  ).trim();
}

/** The re-spoken text sent for candidates; a description carries the marker first. */
export const respokenText = (kind: VoiceKind, heard: string) => (kind === "describe" ? DESCRIBE_MARKER + heard : heard);
