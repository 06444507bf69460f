/**
 * Feeds the key hook's `keyhook:hold` events to the hold gesture interpreter, and runs the
 * onboarding's shortcut test instead while it is switched on: then a press records nothing and only
 * shows the recording pill for a moment and confirms the press to the onboarding view.
 */
import { invoke } from "../../bridge/core";
import { emitTo } from "../../bridge/event";
import { createLogger, errorText } from "../../shared/logger";
import { Subscriptions } from "../listeners";
import type { DictationController } from "./controller";
import { HoldGesture } from "./holdGesture";

const log = createLogger("Hold");

export const SHORTCUT_TEST_PILL_MS = 1200;
const KEYBOARD = "keyboard";

interface HoldEvent {
  state?: string;
  source?: string;
  timestamp?: number;
}

export class HoldWiring {
  readonly gesture: HoldGesture;
  private readonly subscriptions = new Subscriptions(log);
  private testOn = false;
  private queue: Promise<void> = Promise.resolve();
  private pillShown = false;
  private pillTimer: ReturnType<typeof setTimeout> | undefined;

  constructor(private readonly controller: DictationController) {
    this.gesture = new HoldGesture(controller.holdHooks());
  }

  mount(): void {
    this.subscriptions.listen<HoldEvent | null>("keyhook:hold", ({ payload }) => {
      const down = payload?.state === "down";
      if (this.testOn) {
        if (down) this.enqueue(() => this.testRun());
        return;
      }
      if (down) void this.gesture.press(KEYBOARD);
      else void this.gesture.release(KEYBOARD);
    });
    this.subscriptions.listen<{ active?: boolean } | null>("pelzan-onboarding-shortcut-test", ({ payload }) =>
      this.setShortcutTest(payload?.active === true),
    );
  }

  dispose(): void {
    this.subscriptions.close();
    this.setShortcutTest(false);
  }

  get shortcutTestOn(): boolean {
    return this.testOn;
  }

  setShortcutTest(active: boolean): void {
    this.testOn = active;
    if (!active) this.enqueue(async () => this.hidePill());
  }

  private enqueue(task: () => Promise<void>): void {
    this.queue = this.queue.then(task).catch((error) => log.warn(`shortcut test capsule: ${errorText(error)}`));
  }

  private ready(): boolean {
    return this.controller.alive && this.testOn && !this.controller.isBusy();
  }

  private async testRun(): Promise<void> {
    if (!this.ready()) return;
    if (!(await this.controller.allow())) return;
    if (!this.ready()) return;
    await invoke("show_float_panel", { state: { visible: true, status: "recording" } });
    this.pillShown = true;
    if (!this.testOn) {
      this.hidePill();
      return;
    }
    clearTimeout(this.pillTimer);
    this.pillTimer = setTimeout(() => this.hidePill(), SHORTCUT_TEST_PILL_MS);
    await emitTo("main", "onboarding-shortcut-confirmed", { source: KEYBOARD });
  }

  private hidePill(): void {
    clearTimeout(this.pillTimer);
    this.pillTimer = undefined;
    if (!this.pillShown) return;
    this.pillShown = false;
    invoke("hide_float_panel", { reason: "onboarding-shortcut-test" }).catch((error) =>
      log.warn(`hide_float_panel failed: ${errorText(error)}`),
    );
  }
}
