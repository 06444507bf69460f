/**
 * The pick window's behaviour, apart from drawing: openings, folds and closes, candidate requests,
 * applying a choice, the custom spelling, re-speaking and describing through the in-page clip
 * capture, and the usage records.
 *
 * The current sequence number is the one guard against stale work: every step that awaited the
 * native side checks afterwards that the opening it started under is still current (a newer
 * opening, a close or a fold sets another number) and drops its result otherwise.
 */
import type { ClipCapture, ClipOptions } from "../voice/clip";
import { transcribeClip } from "../voice/transcribe";
import {
  DEFAULT_COUNTDOWN_MS,
  POST_INSERT_CHIPS,
  RECEIPT_MS,
  initialPrompt,
  isPostInsert,
  readPickPayload,
  respokenText,
  usageWhere,
  type ApplyKind,
  type PickPayload,
  type PickStatus,
  type VoiceKind,
} from "./pickModel";

export interface PickNote {
  key: string;
  params?: Record<string, string>;
}

export interface PickState {
  payload: PickPayload | null;
  status: PickStatus;
  note: PickNote | null;
  candidates: string[];
  folding: boolean;
  editing: boolean;
  inputText: string;
  receipt: string | null;
  listeningKind: VoiceKind | null;
  level: number;
}

export interface PickDeps {
  invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  recordClip(options: ClipOptions): ClipCapture;
  now(): number;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
  /** Writes "[Pick] operation failed" with the error to the console. */
  reportFailure(error: unknown): void;
}

/** What the page's view does for the controller. */
export interface PickViewHooks {
  /** Plays the fold on the bubble; resolves at once when there is none. */
  fold(): Promise<void>;
  /** Forgets the window size, so the next opening fits from scratch. */
  resetFitter(): void;
}

const INITIAL: PickState = {
  payload: null,
  status: "loading",
  note: null,
  candidates: [],
  folding: false,
  editing: false,
  inputText: "",
  receipt: null,
  listeningKind: null,
  level: 0,
};

export class PickController {
  private state: PickState = INITIAL;
  private readonly listeners = new Set<() => void>();
  private seq = -1;
  private readonly handled = new Set<number>();
  private openedAt = 0;
  private latency: number | null = null;
  private pointerOver = false;
  private closeTimer: unknown = undefined;
  private capture: ClipCapture | null = null;
  view: PickViewHooks = { fold: () => Promise.resolve(), resetFitter: () => {} };

  constructor(private readonly deps: PickDeps) {}

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  getState = (): PickState => this.state;

  /** The sequence number that may still change the page (−1 after a close, fold or in-place apply). */
  get currentSeq(): number {
    return this.seq;
  }

  get isPointerOver(): boolean {
    return this.pointerOver;
  }

  setPointerOver(over: boolean): void {
    this.pointerOver = over;
  }

  /** Countdown length of the shown post-insert opening. */
  countdownMs(): number {
    return this.state.payload?.autoDismissMs ?? DEFAULT_COUNTDOWN_MS;
  }

  private set(patch: Partial<PickState>): void {
    this.state = { ...this.state, ...patch };
    for (const listener of [...this.listeners]) listener();
  }

  private log(event: Record<string, unknown>): void {
    this.deps.invoke("pelzan_log", { event }).catch(() => {});
  }

  private elapsedMs(): number {
    return Math.round(this.deps.now() - this.openedAt);
  }

  private stopCapture(): void {
    const capture = this.capture;
    this.capture = null;
    capture?.stop();
  }

  private cancelCloseTimer(): void {
    if (this.closeTimer !== undefined) this.deps.clearTimeout(this.closeTimer);
    this.closeTimer = undefined;
  }

  /** An opening from `pelzan_get_pick` or `pelzan-pick-open`; the same opening is handled once. */
  async open(value: unknown): Promise<void> {
    const payload = readPickPayload(value);
    if (!payload || payload.seq === this.seq || this.handled.has(payload.seq)) return;
    this.handled.add(payload.seq);
    this.stopCapture();
    this.cancelCloseTimer();
    this.seq = payload.seq;
    this.openedAt = this.deps.now();
    this.pointerOver = false;
    const base = {
      payload,
      folding: false,
      editing: false,
      receipt: null,
      note: null,
      inputText: payload.selected,
      listeningKind: null,
      level: 0,
    };
    const post = isPostInsert(payload);
    if (post && payload.presetCandidates.length > 0) {
      this.latency = 0;
      this.set({ ...base, candidates: payload.presetCandidates.slice(0, POST_INSERT_CHIPS), status: "idle" });
      return;
    }
    this.latency = null;
    this.set({ ...base, candidates: [], status: "loading" });
    const started = this.deps.now();
    try {
      const answer = await this.requestCandidates(payload, null);
      if (this.seq !== payload.seq) return;
      this.latency = Math.round(this.deps.now() - started);
      const candidates = post ? answer.slice(0, POST_INSERT_CHIPS) : answer;
      this.set({
        candidates,
        status: "idle",
        note: !post && candidates.length === 0 ? { key: "pick.noCandidates" } : null,
      });
    } catch (error) {
      if (this.seq !== payload.seq) return;
      this.deps.reportFailure(error);
      this.set({ status: "idle", note: post ? null : { key: "pick.tryAgain" } });
    }
  }

  private async requestCandidates(p: PickPayload, respoken: string | null): Promise<string[]> {
    const answer = await this.deps.invoke<unknown>("pelzan_candidates", {
      request: { before: p.before, selected: p.selected, after: p.after, raw: p.raw, respoken },
    });
    return Array.isArray(answer) ? answer.filter((c): c is string => typeof c === "string") : [];
  }

  /** The native side folds the window. */
  async fold(value: unknown): Promise<void> {
    const foldSeq = value && typeof value === "object" ? (value as { seq?: unknown }).seq : undefined;
    this.stopCapture();
    this.cancelCloseTimer();
    this.seq = -1;
    this.closeInput();
    this.set({ folding: true });
    try {
      await this.view.fold();
    } catch {
      // The fold animation is only decoration.
    }
    if (this.seq !== -1) return;
    const payload = this.state.payload;
    this.set({
      payload: payload && payload.seq === foldSeq ? null : payload,
      receipt: null,
      folding: false,
    });
    this.view.resetFitter();
  }

  /** The user closes the pick (close button, countdown end, an unchanged custom spelling). */
  close(): void {
    this.stopCapture();
    this.cancelCloseTimer();
    const payload = this.state.payload;
    if (payload) {
      this.log({ type: "fix-abandon", where: usageWhere(payload), selected: payload.selected, ms: this.elapsedMs() });
    }
    this.seq = -1;
    this.deps.invoke("pelzan_pick_close").catch(() => {});
  }

  async apply(value: string, kind: ApplyKind, rank: number, shown: number = this.state.candidates.length): Promise<void> {
    const payload = this.state.payload;
    if (!payload || this.seq !== payload.seq) return;
    const seq = payload.seq;
    const post = isPostInsert(payload);
    const method: ApplyKind = value === "" ? "delete" : kind;
    this.closeInput();
    this.set({ status: "applying" });
    this.log({
      type: "fix",
      where: usageWhere(payload),
      method,
      rank,
      selected: payload.selected,
      chosen: value,
      ms: this.elapsedMs(),
    });
    const args: Record<string, unknown> = {
      original: payload.selected,
      value,
      kind: method,
      rank,
      shown,
      latencyMs: this.latency,
    };
    if (post) args.keepOpenForReceipt = true;
    try {
      await this.deps.invoke("pelzan_pick_apply", args);
    } catch (error) {
      if (this.seq !== seq) return;
      this.deps.reportFailure(error);
      this.set({ status: "idle", note: { key: "pick.tryAgain" } });
      return;
    }
    if (this.seq !== seq) return;
    if (!post) {
      this.seq = -1;
      return;
    }
    this.set({ status: "idle", receipt: value });
    this.cancelCloseTimer();
    this.closeTimer = this.deps.setTimeout(() => {
      this.closeTimer = undefined;
      if (this.seq !== seq) return;
      this.seq = -1;
      this.deps.invoke("pelzan_pick_close").catch(() => {});
    }, RECEIPT_MS);
  }

  // ---- custom spelling (post-insert) --------------------------------------------------------

  openInput(): void {
    const payload = this.state.payload;
    if (!payload || this.state.status !== "idle" || this.state.editing) return;
    this.set({ inputText: payload.selected, editing: true });
    this.deps.invoke("pelzan_pick_set_focusable", { focusable: true }).catch(() => {});
  }

  closeInput(): void {
    if (!this.state.editing) return;
    this.set({ editing: false });
    this.deps.invoke("pelzan_pick_set_focusable", { focusable: false }).catch(() => {});
  }

  setInputText(text: string): void {
    this.set({ inputText: text });
  }

  confirmInput(): void {
    const payload = this.state.payload;
    if (!payload) return;
    const text = this.state.inputText.trim();
    if (text === "") {
      this.closeInput();
    } else if (text === payload.selected) {
      this.closeInput();
      this.close();
    } else {
      void this.apply(text, "candidate_pick", -1);
    }
  }

  // ---- re-speak and describe (in-place) -----------------------------------------------------

  async voice(kind: VoiceKind): Promise<void> {
    const state = this.state;
    const payload = state.payload;
    if (!payload || this.seq !== payload.seq) return;
    if (state.status === "listening") {
      if (state.listeningKind === kind) this.capture?.stop();
      return;
    }
    if (state.status !== "idle") return;
    const seq = payload.seq;
    const current = () => this.seq === seq;
    this.set({ listeningKind: kind, note: null, status: "listening", level: 0 });
    let capture: ClipCapture | null = null;
    try {
      capture = this.deps.recordClip({
        onLevel: (rms) => {
          if (this.capture === capture) this.set({ level: rms });
        },
      });
      this.capture = capture;
      const clip = await capture.done;
      if (this.capture === capture) this.capture = null;
      if (!current()) return;
      this.set({ level: 0 });
      if (!clip) {
        this.set({ status: "idle", note: { key: "pick.noAudio" } });
        return;
      }
      this.set({ status: "transcribing" });
      const heard = await this.transcribe(payload, clip.bytes);
      if (!current()) return;
      if (heard === "") {
        this.set({ status: "idle", note: { key: "pick.noAudio" } });
        return;
      }
      const started = this.deps.now();
      const candidates = await this.requestCandidates(payload, respokenText(kind, heard));
      if (!current()) return;
      this.latency = Math.round(this.deps.now() - started);
      this.log({ type: "respeak-heard", where: "inplace", heard, best: candidates[0] ?? null });
      if (candidates.length === 0) {
        this.set({ status: "idle", note: { key: "pick.noReplacement", params: { heard } } });
        return;
      }
      this.set({ status: "idle" });
      await this.apply(candidates[0], kind, 0, candidates.length);
    } catch (error) {
      if (!current()) return;
      this.deps.reportFailure(error);
      this.set({ status: "idle", level: 0, note: { key: "pick.tryAgain" } });
    } finally {
      if (capture && this.capture === capture) {
        this.capture = null;
        capture.stop();
      }
    }
  }

  private transcribe(payload: PickPayload, bytes: Uint8Array): Promise<string> {
    return transcribeClip(this.deps.invoke, { sceneId: payload.sceneId, bytes, initialPrompt: initialPrompt(payload) });
  }
}
