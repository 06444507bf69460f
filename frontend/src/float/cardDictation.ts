/**
 * Speaking into the review card: a hold records a clip in the page; the words revise the draft
 * (continue it at the caret, or rewrite the selected part) or are typed into the focused voice
 * field of a blank's pop-up. Utterances are transcribed as they end but applied strictly in the
 * order they were spoken, one revision at a time; a revision computed against an older draft is
 * sent again at most twice. A generation counter drops everything started before a reset.
 */
import { diffRange, type Range } from "./reviewModel";
import type { ClipCapture, ClipOptions } from "../voice/clip";
import type { InvokeFn } from "../voice/transcribe";
import { transcribeClip } from "../voice/transcribe";

export const CARD_CLIP_OPTIONS: ClipOptions = { silenceMs: 600_000, noSpeechMs: 600_000, maxMs: 120_000 };
export const PREVIEW_EVERY_MS = 800;
export const PREVIEW_WINDOW_MS = 15_000;
export const COMPOSITION_RETRY_MS = 250;
export const MAX_REBASES = 2;

export type DictationKind = "insert" | "rewrite" | "other";

export interface CardTargetNow {
  kind: DictationKind;
  /** For "rewrite": the selected range of the draft and its text. */
  selection?: Range & { text: string };
  /** For "other": the focused voice field. */
  field?: HTMLElement | null;
}

export interface DictationCard {
  shown(): boolean;
  closing(): boolean;
  composing(): boolean;
  source(): unknown;
  revision(): number;
  draft(): string;
  /** The last known selection in the draft, or none. */
  selection(): Range | null;
  target(): CardTargetNow;
  sceneId(): string;
  nextUtterance(): number;
  utterance(): number;
  cancelRewrites(): void;
  clearSendWait(): void;
  closePopup(): void;
  /** Shows a transient message: a text key, or a text as it is. */
  message(text: string | null, isKey?: boolean): void;
  /** The card's general edit, keeping the send wait. */
  apply(start: number, end: number, text: string, select: boolean): void;
  /** Something shown changed (status, interim line, busy). */
  changed(): void;
  log(event: Record<string, unknown>): void;
}

export interface DictationDeps {
  invoke: InvokeFn;
  recordClip(options: ClipOptions): ClipCapture;
  now(): number;
}

interface Recording {
  kind: DictationKind;
  capture: ClipCapture;
  utterance: number;
  gen: number;
  selection?: Range & { text: string };
  field?: HTMLElement;
}

export interface QueueItem {
  seq: number;
  kind: "insert" | "rewrite";
  selection: (Range & { text: string }) | null;
  draft: string;
  caret: Range;
  heard: string | null;
  preview: string;
  rebases: number;
}

const isWide = (code: number) =>
  (code >= 12288 && code <= 12351) ||
  (code >= 12352 && code <= 12543) ||
  (code >= 13312 && code <= 40959) ||
  (code >= 63744 && code <= 64255) ||
  (code >= 65280 && code <= 65519);

/** Joins trimmed parts, with a space between two unless a side of the junction is CJK or full-width. */
export function joinInterim(parts: string[]): string {
  let out = "";
  for (const raw of parts) {
    const part = raw.trim();
    if (part === "") continue;
    if (out !== "") {
      const left = out.codePointAt(lastCodePointIndex(out)) ?? 0;
      const right = part.codePointAt(0) ?? 0;
      if (!isWide(left) && !isWide(right)) out += " ";
    }
    out += part;
  }
  return out;
}

function lastCodePointIndex(text: string): number {
  const i = text.length - 1;
  const code = text.charCodeAt(i);
  return code >= 0xdc00 && code <= 0xdfff && i > 0 ? i - 1 : i;
}

/** What a pop-up field receives: white space runs as one space, ends trimmed, trailing punctuation dropped. */
export const fieldText = (text: string) =>
  text.replace(/\s+/g, " ").trim().replace(/[。．.！!？?，,、；;]+$/u, "").trim();

const codePointCount = (text: string) => Array.from(text).length;
const errorText = (error: unknown) => (typeof error === "string" ? error : error instanceof Error ? error.message : String(error));

export class CardDictation {
  gen = 0;
  queue: QueueItem[] = [];
  inFlight = false;
  preview = "";
  status: "idle" | "listening" | "working" = "idle";
  listeningField: HTMLElement | null = null;
  private recording: Recording | null = null;
  private nextSeq = 1;
  private previewTimer: ReturnType<typeof setInterval> | undefined;
  private previewRunning = false;
  private lastPreviewMs = 0;
  private retryTimer: ReturnType<typeof setTimeout> | undefined;

  constructor(
    private readonly card: DictationCard,
    private readonly deps: DictationDeps,
  ) {}

  /** Queue, revision or an insert or rewrite recording: the card's confirm waits. */
  get busy(): boolean {
    return this.queue.length > 0 || this.inFlight || (this.recording !== null && this.recording.kind !== "other");
  }

  get interim(): { text: string; state: "listening" | "working" } | null {
    const parts = this.queue.map((item) => item.heard ?? item.preview);
    const listening = this.recording !== null && this.recording.kind !== "other";
    if (listening) parts.push(this.preview);
    const text = joinInterim(parts);
    return text === "" ? null : { text, state: listening ? "listening" : "working" };
  }

  private update(): void {
    const listening = this.recording !== null && this.recording.kind !== "other";
    this.status = listening ? "listening" : this.queue.length > 0 || this.inFlight ? "working" : "idle";
    this.card.changed();
  }

  // ---- hold ----

  hold(state: unknown, discard: boolean): void {
    if (state === "down") this.start();
    else this.stop(discard);
  }

  start(): void {
    const card = this.card;
    if (!card.shown() || card.closing() || this.recording) return;
    const target = card.target();
    if (target.kind === "other" && !target.field) return;
    if (target.kind === "rewrite" && !target.selection) return;
    const capture = this.deps.recordClip(CARD_CLIP_OPTIONS);
    const utterance = card.nextUtterance();
    card.cancelRewrites();
    card.clearSendWait();
    this.recording = {
      kind: target.kind,
      capture,
      utterance,
      gen: this.gen,
      selection: target.selection,
      field: target.field ?? undefined,
    };
    card.message(null);
    if (target.kind === "other") {
      this.listeningField = target.field ?? null;
      this.listeningField?.setAttribute("data-voice-state", "listening");
    } else {
      card.closePopup();
      this.preview = "";
      this.lastPreviewMs = 0;
      this.startPreview();
    }
    this.update();
    card.log({ ev: "card_dictation_start", target: target.kind, queued: this.queue.length });
  }

  private startPreview(): void {
    clearInterval(this.previewTimer);
    const gen = this.gen;
    const recording = this.recording;
    this.previewTimer = setInterval(() => {
      if (this.recording !== recording || this.gen !== gen || !recording) {
        clearInterval(this.previewTimer);
        return;
      }
      void this.previewRound(recording, gen);
    }, PREVIEW_EVERY_MS);
  }

  private async previewRound(recording: Recording, gen: number): Promise<void> {
    if (this.previewRunning) return;
    const snapshot = recording.capture.snapshot(PREVIEW_WINDOW_MS);
    if (!snapshot || snapshot.durationMs < 700 || snapshot.durationMs - this.lastPreviewMs < 600) return;
    this.previewRunning = true;
    this.lastPreviewMs = snapshot.durationMs;
    try {
      const draft = this.card.draft();
      const text = await transcribeClip(this.deps.invoke, {
        sceneId: this.card.sceneId(),
        bytes: snapshot.bytes,
        initialPrompt: draft.slice(-40),
      });
      if (this.recording === recording && this.gen === gen && text !== "") {
        this.preview = snapshot.truncated ? `…${text}` : text;
        this.update();
      }
    } catch {
      // A failed preview is only a missing preview.
    } finally {
      this.previewRunning = false;
    }
  }

  stop(discard: boolean): void {
    const recording = this.recording;
    if (!recording) return;
    if (recording.kind === "other") {
      void this.fieldDictation(recording, discard);
      return;
    }
    clearInterval(this.previewTimer);
    recording.capture.stop();
    this.recording = null;
    const card = this.card;
    if (discard || recording.gen !== this.gen || !card.shown()) {
      if (discard) recording.capture.done.catch(() => {});
      this.update();
      return;
    }
    const draft = card.draft();
    const item: QueueItem = {
      seq: this.nextSeq++,
      kind: recording.kind as "insert" | "rewrite",
      selection: recording.selection ?? null,
      draft,
      caret: card.selection() ?? { start: draft.length, end: draft.length },
      heard: null,
      preview: this.preview,
      rebases: 0,
    };
    this.preview = "";
    this.queue.push(item);
    this.queue.sort((a, b) => a.seq - b.seq);
    this.update();
    void this.hear(item, recording);
  }

  private drop(item: QueueItem, message: string, isKey: boolean, result: string): void {
    this.queue = this.queue.filter((q) => q !== item);
    this.card.clearSendWait();
    this.card.message(message, isKey);
    this.card.log({ ev: "card_dictation", target: item.kind, result });
    this.tick();
  }

  private async hear(item: QueueItem, recording: Recording): Promise<void> {
    const gen = recording.gen;
    let clip;
    try {
      clip = await recording.capture.done;
    } catch (error) {
      if (this.gen === gen) this.drop(item, errorText(error), false, "nothing");
      return;
    }
    if (this.gen !== gen) return;
    if (!clip) {
      this.drop(item, "review.noSound", true, "nothing");
      return;
    }
    const before = item.draft.slice(0, Math.min(item.caret.start, item.caret.end)).slice(-40);
    let text: string;
    try {
      text = await transcribeClip(this.deps.invoke, { sceneId: this.card.sceneId(), bytes: clip.bytes, initialPrompt: before });
    } catch (error) {
      if (this.gen === gen) this.drop(item, errorText(error), false, "nothing");
      return;
    }
    if (this.gen !== gen) return;
    if (text.trim() === "") {
      this.drop(item, "review.noSpeech", true, "nothing");
      return;
    }
    item.heard = text.trim();
    this.tick();
  }

  /** Runs the queue: the first item only, once it is heard. */
  tick(): void {
    void this.process();
  }

  private async process(): Promise<void> {
    const card = this.card;
    if (this.inFlight || card.closing()) return;
    const item = this.queue[0];
    if (!card.shown() || !item || item.heard === null) {
      this.update();
      return;
    }
    if (card.composing()) {
      clearTimeout(this.retryTimer);
      this.retryTimer = setTimeout(() => this.tick(), COMPOSITION_RETRY_MS);
      return;
    }
    const draft = card.draft();
    let target: (Range & { text: string }) | null = null;
    let caret: number | null = null;
    if (item.kind === "rewrite" && item.selection) {
      const sel = item.selection;
      if (draft.slice(sel.start, sel.end) === sel.text) target = { ...sel };
      else {
        const first = draft.indexOf(sel.text);
        if (sel.text !== "" && first >= 0 && draft.indexOf(sel.text, first + 1) < 0) {
          target = { start: first, end: first + sel.text.length, text: sel.text };
        }
      }
      if (!target) {
        this.drop(item, "transcribe.status.editFailed", true, "selection_gone");
        return;
      }
    } else {
      const c = item.caret;
      if (c.start === c.end && c.start < draft.length && draft === item.draft) caret = codePointCount(draft.slice(0, c.start));
    }
    this.inFlight = true;
    this.update();
    const gen = this.gen;
    const at = { source: card.source(), revision: card.revision() };
    const started = this.deps.now();
    let answer: unknown = null;
    try {
      answer = await this.deps.invoke("pelzan_card_revise", {
        speech: item.heard,
        draft,
        target: target ? target.text : null,
        caret,
      });
    } catch {
      answer = null;
    }
    if (this.gen !== gen) return;
    this.inFlight = false;
    const ms = Math.round(this.deps.now() - started);
    const result = answer !== null && typeof answer === "object" ? (answer as Record<string, unknown>) : null;
    const text = result && result.success === true && typeof result.text === "string" ? result.text : null;
    const logTarget = item.kind === "rewrite" ? "rewrite" : "revise";
    let stale =
      card.closing() || card.composing() || card.source() !== at.source || card.revision() !== at.revision || card.draft() !== draft;
    if (!stale && text !== null && text.trim() !== "" && target && card.draft().slice(target.start, target.end) !== target.text) {
      stale = true;
    }
    if (stale) {
      if (!card.shown() || card.source() !== at.source) return;
      const rebase = item.rebases < MAX_REBASES;
      if (rebase) item.rebases++;
      else {
        this.queue = this.queue.filter((q) => q !== item);
        card.message("transcribe.status.editFailed", true);
        card.clearSendWait();
      }
      card.log({ ev: "card_dictation", target: logTarget, result: rebase ? "rebase" : "stale", ms });
      this.update();
      this.tick();
      return;
    }
    this.queue = this.queue.filter((q) => q !== item);
    let outcome: "failed" | "apply" | "unchanged";
    if (text === null || text.trim() === "") outcome = "failed";
    else if (target) outcome = text === target.text ? "unchanged" : "apply";
    else outcome = text === draft ? "unchanged" : "apply";
    card.log({ ev: "card_dictation", target: logTarget, result: outcome, ms, queued: this.queue.length });
    if (outcome === "failed") {
      card.message("transcribe.status.editFailed", true);
      card.clearSendWait();
    } else if (outcome === "apply" && text !== null) {
      if (target) card.apply(target.start, target.end, text, true);
      else {
        const { start, oldEnd, newEnd } = diffRange(draft, text);
        card.apply(start, oldEnd, text.slice(start, newEnd), false);
      }
    }
    this.update();
    this.tick();
  }

  private async fieldDictation(recording: Recording, discard: boolean): Promise<void> {
    const card = this.card;
    recording.capture.stop();
    const source = card.source();
    const counts = () =>
      this.gen === recording.gen && card.utterance() === recording.utterance && card.source() === source && !card.closing();
    const field = recording.field;
    const unmark = () => {
      if (card.utterance() === recording.utterance) {
        field?.removeAttribute("data-voice-state");
        if (this.listeningField === field) this.listeningField = null;
      }
    };
    try {
      const clip = await recording.capture.done;
      if (this.recording === recording) this.recording = null;
      if (discard || !counts()) return;
      if (!clip) {
        card.message("review.noSound", true);
        return;
      }
      field?.setAttribute("data-voice-state", "working");
      this.update();
      const heard = await transcribeClip(this.deps.invoke, { sceneId: card.sceneId(), bytes: clip.bytes });
      if (!counts()) return;
      const text = fieldText(heard);
      if (text === "") {
        card.message("review.noSpeech", true);
        return;
      }
      field?.dispatchEvent(new CustomEvent("pz-voice", { detail: { text } }));
      card.log({ ev: "card_dictation", target: "other" });
    } catch (error) {
      if (this.recording === recording) this.recording = null;
      card.message(errorText(error), false);
    } finally {
      unmark();
      this.update();
    }
  }

  /** A new payload, a cancel or a confirm: everything started before is dropped. */
  reset(): void {
    this.gen++;
    clearInterval(this.previewTimer);
    clearTimeout(this.retryTimer);
    this.queue = [];
    this.inFlight = false;
    this.preview = "";
    const recording = this.recording;
    if (recording && recording.kind !== "other") {
      recording.capture.stop();
      recording.capture.done.catch(() => {});
      this.recording = null;
    }
    this.status = "idle";
  }
}
