/**
 * The blank rewrite queue of a review card: a change of a blank marked for rewriting asks the
 * language model to rewrite the draft around it, after a 450 ms debounce and one blank at a time,
 * in the order the blanks were changed. Every schedule and cancel bumps the sequence number, so
 * only the latest rewrite's answer can land; an answer must keep exactly the same blanks.
 */
import { isBlankSegment, sanitizeSegments, type Segment, type ValuesById } from "../shared/blanks";

export const REWRITE_DEBOUNCE_MS = 450;

export interface RewriteCard {
  /** What the answer is checked against; null when no card can take a rewrite. */
  snapshot(): { payload: unknown; revision: number; utterance: number; closing: boolean } | null;
  segments(): Segment[];
  values(): ValuesById;
  sceneId(): string;
  prompt(): string | null;
  lenient(): boolean;
  pointerDown(): boolean;
  sendWaitSet(): boolean;
  /** Installs the rewritten segments as an edit (undo entry, caret at the end, revision + 1). */
  install(segments: Segment[]): void;
  rewriteFailed(): void;
  /** Lets a confirm that waits for the rewrites go on when nothing is pending or running. */
  releaseWait(): void;
  changed(): void;
  log(event: Record<string, unknown>): void;
  request(args: { sceneId: string; segments: Segment[]; values: ValuesById; blankId: string; prompt: string | null }): Promise<unknown>;
  now(): number;
}

const blankIds = (segments: Segment[]) => segments.filter(isBlankSegment).map((s) => s.blank.id);

export class RewriteQueue {
  seq = 0;
  pending: string | null = null;
  queue: string[] = [];
  running = false;
  private timer: ReturnType<typeof setTimeout> | undefined;

  constructor(private readonly card: RewriteCard) {}

  get busy(): boolean {
    return this.pending !== null || this.running;
  }

  /** A value of blank `id` changed. */
  schedule(id: string, delay = REWRITE_DEBOUNCE_MS): void {
    this.seq++;
    this.queue = this.queue.filter((q) => q !== id);
    if (this.pending !== null && this.pending !== id) this.queue.push(this.pending);
    this.pending = id;
    this.arm(delay);
    this.card.changed();
  }

  /** Another value changed: a pending rewrite waits its full debounce again. */
  restart(): void {
    if (this.pending !== null && !this.running) this.arm(REWRITE_DEBOUNCE_MS);
  }

  cancel(): void {
    const had = this.busy || this.queue.length > 0;
    this.seq++;
    clearTimeout(this.timer);
    this.timer = undefined;
    this.pending = null;
    this.queue = [];
    this.running = false;
    if (had) this.card.changed();
  }

  /** Runs the pending rewrite now instead of after its debounce. */
  runNow(): void {
    if (this.pending !== null && !this.running) this.arm(0);
  }

  private arm(delay: number): void {
    clearTimeout(this.timer);
    this.timer = setTimeout(() => void this.fire(), delay);
  }

  private startNext(): boolean {
    const present = new Set(blankIds(this.card.segments()));
    while (this.queue.length > 0) {
      const next = this.queue.shift() as string;
      const segment = this.card.segments().find((s) => isBlankSegment(s) && s.blank.id === next);
      if (present.has(next) && segment && isBlankSegment(segment) && segment.blank.rewrite === true) {
        this.pending = next;
        this.arm(0);
        return true;
      }
    }
    return false;
  }

  private async fire(): Promise<void> {
    this.timer = undefined;
    const card = this.card;
    const at = card.snapshot();
    const blankId = this.pending;
    if (!at || at.closing || blankId === null) return;
    const segments = card.segments();
    const ids = blankIds(segments);
    if (!ids.includes(blankId)) {
      this.pending = null;
      if (!this.startNext()) {
        this.cancel();
        card.releaseWait();
      }
      return;
    }
    if (card.pointerDown() && !card.sendWaitSet()) {
      this.arm(REWRITE_DEBOUNCE_MS);
      return;
    }
    const seq = this.seq;
    const values: ValuesById = {};
    const given = card.values();
    for (const id of ids) if (given[id] !== undefined) values[id] = given[id];
    this.running = true;
    card.changed();
    const started = card.now();
    let answer: unknown;
    let reason: string | null = null;
    try {
      answer = await card.request({ sceneId: card.sceneId(), segments, values, blankId, prompt: card.prompt() });
    } catch (error) {
      reason = (typeof error === "string" ? error : error instanceof Error ? error.message : String(error)).slice(0, 80);
    }
    const ms = Math.round(card.now() - started);
    const now = card.snapshot();
    if (
      this.seq !== seq ||
      !now ||
      now.closing ||
      now.payload !== at.payload ||
      now.revision !== at.revision ||
      now.utterance !== at.utterance
    ) {
      if (this.seq === seq) {
        card.log({ ev: "blank_rewrite", ok: false, ms, reason: "stale" });
        this.cancel();
        card.releaseWait();
      }
      return;
    }
    let accepted: Segment[] | null = null;
    if (reason === null) {
      const cleaned = Array.isArray(answer) && answer.length > 0 ? sanitizeSegments(answer, card.lenient()) : null;
      const newIds = cleaned ? blankIds(cleaned) : [];
      const same =
        cleaned !== null &&
        newIds.length === ids.length &&
        new Set(newIds).size === newIds.length &&
        newIds.every((id) => ids.includes(id));
      if (same) accepted = cleaned;
      else reason = "marks_changed";
    }
    card.log(accepted ? { ev: "blank_rewrite", ok: true, ms } : { ev: "blank_rewrite", ok: false, ms, reason });
    this.pending = null;
    this.running = false;
    if (accepted) {
      card.install(accepted);
      if (!this.startNext()) card.releaseWait();
    } else {
      this.queue = [];
      if (!card.sendWaitSet()) card.rewriteFailed();
      card.releaseWait();
    }
    card.changed();
  }
}
