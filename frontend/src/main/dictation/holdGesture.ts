/**
 * The hold gesture interpreter: turns the key hook's hold events into the start and the end of a
 * dictation. Holding the trigger records for as long as it is held; a short tap in hands-free mode
 * keeps the recording on until the next press. It acts only through the hooks the dictation
 * controller supplies.
 *
 * The sign-in gate and the start are awaited, so events interleave: the press number and the
 * pressed flag make a press that was released before the gate answered start nothing, and a
 * release that comes while the start is still pending decides from its hold time at once and acts
 * once the start has resolved.
 */

/** The controller's side of the interpreter. */
export interface HoldHooks {
  /** A monotonic clock in milliseconds. */
  now(): number;
  /** True while the page is mounted. */
  alive(): boolean;
  /** The scene a hold dictates into, or null. */
  sceneId(): string | null;
  /** True while a recording runs or a start or stop is in flight. */
  busy(): boolean;
  /** The sign-in gate. */
  allow(): Promise<boolean>;
  handsFree(device: string): boolean;
  /** Starts a dictation; answers its session number, or null when nothing started. */
  start(sceneId: string, device: string): Promise<number | null>;
  /** True for the current, live session while it records. */
  owns(session: number): boolean;
  stop(session: number): Promise<void>;
  /** A hands-free tap locked the recording on. */
  locked(): void;
  log(message: string): void;
}

/** The hold time from which a release stops instead of locking a hands-free recording. */
export const HOLD_THRESHOLD_MS = 300;

export type ReleaseDecision = "stop" | "lock";

export function releaseDecision(holdMs: number, handsFree: boolean): ReleaseDecision {
  return holdMs < HOLD_THRESHOLD_MS && handsFree ? "lock" : "stop";
}

export class HoldGesture {
  private readonly pressed = new Map<string, boolean>();
  private holder: string | null = null;
  private pressInstant = 0;
  private pressCounter = 0;
  private pendingStart: Promise<number | null> | null = null;
  private lockedSession: number | null = null;
  private finishingPress = false;

  constructor(private readonly hooks: HoldHooks) {}

  /** True while a hold is followed or a start is pending. */
  isActive(): boolean {
    return this.holder !== null || this.pendingStart !== null;
  }

  async press(device: string): Promise<void> {
    this.pressed.set(device, true);
    if (this.holder !== null) return;

    if (this.lockedSession !== null) {
      const session = this.lockedSession;
      this.lockedSession = null;
      if (this.hooks.owns(session)) {
        this.hooks.log("[HANDS_FREE] second press: finishing the dictation");
        this.holder = device;
        this.finishingPress = true;
        await this.hooks.stop(session);
        return;
      }
    }

    const sceneId = this.hooks.sceneId();
    if (sceneId === null || this.pendingStart !== null) return;
    // A press while the last dictation still stops starts all the same: the start asks for the
    // microphone at once and goes on once that stop is through.
    if (this.hooks.busy()) this.hooks.log(`[FORCE_PRESS] Hold (${device}) while the last dictation stops`);

    this.holder = device;
    const number = ++this.pressCounter;
    this.pressInstant = this.hooks.now();

    const allowed = await this.hooks.allow();
    const stale =
      number !== this.pressCounter || this.pressed.get(device) !== true || this.holder !== device || !this.hooks.alive();
    if (!allowed || stale) {
      if (this.holder === device && number === this.pressCounter) this.holder = null;
      return;
    }

    this.hooks.log(`[FORCE_PRESS] Hold started (${device}), starting recording`);
    const pending = this.hooks.start(sceneId, device);
    this.pendingStart = pending;
    const session = await pending;
    if (session === null) this.hooks.log("[FORCE_PRESS] Recording did not start");
  }

  async release(device: string): Promise<void> {
    const wasPressed = this.pressed.get(device) === true;
    this.pressed.set(device, false);
    if (!wasPressed || this.holder !== device) return;

    this.holder = null;
    const heldMs = this.hooks.now() - this.pressInstant;
    if (this.finishingPress) {
      this.finishingPress = false;
      return;
    }
    const pending = this.pendingStart;
    this.pendingStart = null;
    if (!pending) return;

    const decision = releaseDecision(heldMs, this.hooks.handsFree(device));
    const session = await pending;
    if (session === null) {
      this.hooks.log("[FORCE_PRESS] Hold ended, no recording was started");
      return;
    }
    if (!this.hooks.owns(session)) {
      this.hooks.log("[FORCE_PRESS] Hold ended, its recording already ended");
      return;
    }
    if (decision === "lock") {
      this.hooks.log("[HANDS_FREE] tap: recording stays on until the next press");
      this.lockedSession = session;
      this.hooks.locked();
    } else {
      this.hooks.log("[FORCE_PRESS] Hold ended, stopping recording");
      await this.hooks.stop(session);
    }
  }
}
