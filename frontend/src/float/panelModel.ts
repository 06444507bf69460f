/**
 * The floating panel's record and the rules that turn it into a view: the actions that change the
 * record, the view each record shows, the error labels and notes, the voice-mode cue and the level
 * of a `voice-level` sample. Pure functions; the page wires them to events and timers.
 */

/** Payload of `pelzan-review-load`; the panel passes it to the card as it is. */
export type ReviewPayload = Record<string, unknown> & { text?: string };

/** Payload of `llm-error`. */
export interface PanelError {
  error: string;
  originalTextOutput?: boolean;
  copied?: string | null;
  /** `PAGE_ENDED`: what was said before the window's page ended is in the history. */
  kept?: boolean;
  /** `PAGE_LEFT`: the window whose page died again and again and is no longer loaded. */
  window?: string;
}

export type CopiedWarning = "uncertain" | "notInserted";

export interface PanelRecord {
  visible: boolean;
  /** "recording", "transcribing", "signin", "typing" or "idle". */
  status: string;
  error: PanelError | null;
  review: ReviewPayload | null;
  copied: CopiedWarning | null;
}

export const INITIAL_PANEL: PanelRecord = Object.freeze({
  visible: false,
  status: "idle",
  error: null,
  review: null,
  copied: null,
}) as PanelRecord;

export type PanelAction =
  | { type: "update"; visible?: boolean; status?: string }
  | { type: "copied"; warning: CopiedWarning }
  | { type: "hide" }
  | { type: "error"; payload: PanelError }
  | { type: "dismiss-error" }
  | { type: "review-load"; payload: ReviewPayload }
  | { type: "review-close" };

export function reducePanel(record: PanelRecord, action: PanelAction): PanelRecord {
  const cardOpen = record.review !== null;
  switch (action.type) {
    case "update": {
      const recording = action.status === "recording";
      const newRecording = recording && (!record.visible || record.status !== "recording" || cardOpen);
      return {
        visible: typeof action.visible === "boolean" ? action.visible : record.visible,
        status: typeof action.status === "string" ? action.status : record.status,
        error: null,
        copied: newRecording ? null : record.copied,
        review: recording ? null : record.review,
      };
    }
    case "copied":
      return { visible: true, status: "typing", error: null, review: null, copied: action.warning };
    case "hide":
      return cardOpen ? record : { ...record, visible: false, error: null };
    case "error":
      return cardOpen ? record : { ...record, error: action.payload };
    case "dismiss-error":
      return { ...record, error: null, visible: cardOpen ? record.visible : false };
    case "review-load":
      return { ...record, error: null, review: action.payload };
    case "review-close":
      return cardOpen ? { ...record, review: null, visible: true, status: "typing" } : record;
  }
}

export type PanelView = "review" | "error" | "hidden" | "copied" | "signin" | "listening" | "thinking" | "done";

/** The view a record shows; the first matching rule wins. */
export function panelView(record: PanelRecord): PanelView {
  if (record.review) return "review";
  if (record.error) return "error";
  if (!record.visible) return "hidden";
  if (record.copied) return "copied";
  if (record.status === "signin") return "signin";
  if (record.status === "recording") return "listening";
  if (record.status === "transcribing") return "thinking";
  return "done";
}

/** `review` is the only wide view. */
export const isWideView = (view: PanelView) => view === "review";

/** Text key of the error pill's label for an error text; the first match wins. */
export function errorLabelKey(text: string): string {
  const lower = text.toLowerCase();
  const has = (...parts: string[]) => parts.some((p) => lower.includes(p));
  if (text === "CAPTURE_MICROPHONE") return "transcribe.status.captureMicrophone";
  if (text === "CAPTURE_RECOGNITION") return "transcribe.status.captureRecognition";
  if (text === "CAPTURE_TIMEOUT") return "transcribe.status.captureTimeout";
  if (text === "PAGE_ENDED") return "transcribe.status.pageEnded";
  if (text === "PAGE_LEFT") return "transcribe.status.pageLeft";
  if (text === "HOLD_UNHELD") return "transcribe.status.holdUnheld";
  if (has("out of memory", "cudamalloc", "cuda")) return "transcribe.status.llmErrorMemory";
  if (has("connection refused", "econnrefused", "connect") || text.includes("连接失败") || text.includes("请求失败")) {
    return "transcribe.status.llmErrorConnection";
  }
  if (has("model not found", "model '")) return "transcribe.status.llmErrorModelNotFound";
  if (has("timeout", "etimedout")) return "transcribe.status.llmErrorTimeout";
  if (has("api key", "authentication", "unauthorized")) return "transcribe.status.llmErrorAuth";
  if (text === "CONTEXT_TOO_LONG") return "transcribe.status.llmSkippedTooLong";
  if (text === "EDIT_FAILED") return "transcribe.status.editFailed";
  if (text === "EDIT_UNAVAILABLE") return "transcribe.status.editUnavailable";
  if (text === "EDIT_TARGET_CHANGED") return "transcribe.status.editTargetChanged";
  if (text === "ASK_FAILED") return "transcribe.status.askFailed";
  if (text === "MODE_NEEDS_LLM") return "transcribe.status.modeNeedsModel";
  return "transcribe.status.llmError";
}

/** Text key of the note line under the error pill, or none. */
export function errorNoteKey(payload: PanelError): string | null {
  if (payload.error === "MODE_NEEDS_LLM") return null;
  if (payload.error === "HOLD_UNHELD") return "transcribe.status.holdUnheldNote";
  if (payload.error === "PAGE_ENDED") return payload.kept === true ? "transcribe.status.pageEndedKept" : "transcribe.status.pageEndedNothing";
  if (payload.error === "PAGE_LEFT") return "transcribe.status.pageLeftNote";
  if (payload.copied) {
    return payload.copied === "uncertain" ? "transcribe.capsule.copiedUncertain" : "transcribe.capsule.copied";
  }
  if (payload.error.startsWith("CAPTURE_")) {
    return payload.originalTextOutput === true
      ? "transcribe.status.capturePartialKept"
      : "transcribe.status.captureInstructionKept";
  }
  return payload.originalTextOutput === true ? "transcribe.status.llmErrorOriginalOutput" : "transcribe.capsule.retry";
}

/** How long an error stays before it dismisses itself. */
export const errorDismissMs = (payload: PanelError) =>
  payload.error === "PAGE_LEFT"
    ? 7500
    : payload.originalTextOutput === true || payload.error === "PAGE_ENDED" || payload.error === "HOLD_UNHELD"
      ? 4000
      : 2000;

const clamp01 = (v: number) => Math.min(1, Math.max(0, v));

/** The meter level of an RMS sample: -50 dB and below is 0, -15 dB and above is 1. */
export function levelFromRms(rms: number): number {
  const v = Number.isFinite(rms) ? rms : 0;
  return clamp01((20 * Math.log10(Math.max(v, 0.00001)) + 50) / 35);
}

/** Payload of `pelzan-voice-mode`. */
export interface VoiceModeCue {
  kind?: string;
  handsFree?: boolean;
  lang?: string;
}

/** The cue worth showing for a voice-mode payload: any mode but plain dictation, or hands-free. */
export function cueFor(payload: VoiceModeCue | null | undefined): VoiceModeCue | null {
  if (!payload || typeof payload !== "object") return null;
  return payload.kind !== "dictate" || payload.handsFree === true ? payload : null;
}

/**
 * The cue's text: the mode, then "hands-free", joined with " · ". The kind "busy" says that a
 * press was not taken because the dictation before it is still being recognised.
 */
export function cueText(cue: VoiceModeCue, t: (key: string, options?: Record<string, unknown>) => string): string {
  const parts: string[] = [];
  if (cue.kind === "translate") parts.push(t("voiceModes.cue.translate", { lang: cue.lang ?? "" }));
  else if (cue.kind === "ask" || cue.kind === "edit" || cue.kind === "agent" || cue.kind === "busy")
    parts.push(t(`voiceModes.cue.${cue.kind}`));
  if (cue.handsFree === true) parts.push(t("voiceModes.cue.handsFree"));
  return parts.filter((p) => p !== "").join(" · ");
}

/** The five bars of the level meter: their weights and the height of a bar. */
export const METER_WEIGHTS = [0.55, 0.88, 1, 0.88, 0.55] as const;

export function barHeight(index: number, level: number, timeMs: number, reducedMotion: boolean): number {
  const wobble = reducedMotion ? 1 : 0.72 + 0.28 * Math.sin(timeMs / (90 + 17 * index) + 1.9 * index);
  return 3 + 13 * METER_WEIGHTS[index] * level * wobble;
}

/** One smoothing step of the meter: quick to rise, slow to fall. */
export const smoothLevel = (m: number, target: number) => m + (target - m) * (target > m ? 0.5 : 0.18);

/** Size of the panel's window for a content height. */
export function panelWindowSize(view: PanelView, contentHeight: number): { width: number; height: number } {
  if (isWideView(view)) return { width: 584, height: Math.max(76, Math.ceil(Math.round(contentHeight) / 48) * 48) };
  return { width: 480, height: Math.max(76, Math.round(contentHeight)) };
}
