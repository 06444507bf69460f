/**
 * Preferences of the hold-to-talk trigger (fields of PelzanSettings): which keyboard trigger, the
 * custom combination and the trackpad switch. Every save goes through one queue, each starting
 * after the previous one has finished, so two quick changes never overwrite each other.
 */
import { getSettings, setSettings, type PelzanSettings } from "./commands";
import { storedHoldCodes } from "./shortcutKeys";

export type HoldTrigger = "fn" | "dictationKey" | "rightOption" | "custom";

const TRIGGERS: readonly HoldTrigger[] = ["fn", "dictationKey", "rightOption", "custom"];
const RETIRED = ["firmPress", "threeFinger"];

export interface TriggerEnvironment {
  windows: boolean;
  customValid: boolean;
  trackpad: boolean;
}

export interface TriggerChoice {
  keyboard: HoldTrigger;
  trackpadEnabled: boolean;
  threeFinger: boolean;
}

export function resolveTriggerChoice(stored: PelzanSettings | null | undefined, env: TriggerEnvironment): TriggerChoice {
  const value = stored?.holdTrigger;
  let keyboard: HoldTrigger = "fn";
  if (!env.windows && typeof value === "string" && (TRIGGERS as readonly string[]).includes(value)) {
    keyboard = value === "custom" && !env.customValid ? "fn" : (value as HoldTrigger);
  }
  const trackpadEnabled = stored?.trackpadEnabled !== false;
  return { keyboard, trackpadEnabled, threeFinger: trackpadEnabled && env.trackpad && !env.windows };
}

/** True when the stored custom combination is a valid hold trigger. */
export function customTriggerValid(stored: PelzanSettings | null | undefined): boolean {
  return storedHoldCodes(stored?.customTrigger).length > 0;
}

interface TriggerPatch {
  holdTrigger?: HoldTrigger;
  customTrigger?: string[];
  trackpadEnabled?: boolean;
}

let queue: Promise<unknown> = Promise.resolve();

function enqueue<T>(task: () => Promise<T>): Promise<T> {
  const run = queue.then(task, task);
  queue = run.catch(() => undefined);
  return run;
}

function saveTriggerPatch(patch: TriggerPatch): Promise<PelzanSettings> {
  return enqueue(async () => {
    const settings = { ...(await getSettings()) };
    if (patch.holdTrigger !== undefined) settings.holdTrigger = patch.holdTrigger;
    else if (typeof settings.holdTrigger === "string" && RETIRED.includes(settings.holdTrigger)) settings.holdTrigger = "fn";
    if (patch.customTrigger !== undefined) settings.customTrigger = patch.customTrigger;
    if (patch.trackpadEnabled !== undefined) settings.trackpadEnabled = patch.trackpadEnabled;
    return setSettings(settings);
  });
}

export function setHoldTrigger(trigger: HoldTrigger, customCodes?: string[]): Promise<PelzanSettings> {
  return saveTriggerPatch(customCodes ? { holdTrigger: trigger, customTrigger: customCodes } : { holdTrigger: trigger });
}

export function setTrackpadEnabled(enabled: boolean): Promise<PelzanSettings> {
  return saveTriggerPatch({ trackpadEnabled: enabled });
}
