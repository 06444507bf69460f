/**
 * The native microphone level test, shared by the onboarding's microphone step and the settings
 * view's microphone row: listing the native inputs, starting and stopping the test (one serial
 * queue, so that a stop never overtakes the start it belongs to), following its level events,
 * and turning a level into a meter position and a verdict. Nothing is recorded; the test only
 * reports levels.
 */
import { invoke } from "../../bridge/core";
import { listen, type UnlistenFn } from "../../bridge/event";

export const MIC_LEVEL_EVENT = "mic-level-test";
export const MIC_LEVEL_ENDED_EVENT = "mic-level-test-ended";

/** Bars of the level meter. */
export const METER_BARS = 32;
/** After this long without a heard level the silent hint shows. */
export const SILENT_HINT_MS = 6000;
/** The best level counts as heard from this level up (dBFS). */
export const HEARD_DB = -55;
/** A peak from this value up clips. */
export const CLIPPING_PEAK = 0.99;
const QUIET_DB = -38;
/** The level a test starts from and falls back to (dBFS). */
export const FLOOR_DB = -90;

export interface MicLevelTestStart {
  testId: number;
  device: string;
  fellBack: boolean;
  maxSecs: number;
}

export interface MicLevel {
  testId: number;
  rms: number;
  peak: number;
  rmsDb: number;
}

export type MicTestEndReason = "stopped" | "error" | "timeout";

export interface MicLevelEnded {
  testId: number;
  reason: MicTestEndReason;
}

export type MicLevelQuality = "clipping" | "silent" | "quiet" | "good";

/** The native microphones, as the native side answers them. */
export const listNativeMicrophones = <T = unknown>() => invoke<T>("list_native_microphones");

export const startMicLevelTest = () => invoke<MicLevelTestStart>("start_mic_level_test");

export const stopMicLevelTest = () => invoke<unknown>("stop_mic_level_test");

let queue: Promise<unknown> = Promise.resolve();

/**
 * Runs a start or stop of the level test after every one queued before it has finished, whatever
 * its outcome. Answers the task's own result.
 */
export function enqueueMicTest<T>(task: () => Promise<T>): Promise<T> {
  const run = queue.then(task, task);
  queue = run.catch(() => undefined);
  return run;
}

function finite(value: unknown, fallback: number): number {
  return typeof value === "number" && Number.isFinite(value) ? value : fallback;
}

/**
 * Subscribes to the level and end events of the test; answers the function that removes both.
 * Fails when either subscription fails (the other is then released).
 */
export async function listenMicLevels(
  onLevel: (level: MicLevel) => void,
  onEnded: (ended: MicLevelEnded) => void,
): Promise<UnlistenFn> {
  const levels = listen<Partial<MicLevel> | null>(MIC_LEVEL_EVENT, ({ payload }) =>
    onLevel({
      testId: finite(payload?.testId, -1),
      rms: finite(payload?.rms, 0),
      peak: finite(payload?.peak, 0),
      rmsDb: finite(payload?.rmsDb, FLOOR_DB),
    }),
  );
  const ends = listen<Partial<MicLevelEnded> | null>(MIC_LEVEL_ENDED_EVENT, ({ payload }) => {
    const reason = payload?.reason;
    onEnded({
      testId: finite(payload?.testId, -1),
      reason: reason === "stopped" || reason === "timeout" ? reason : "error",
    });
  });
  const [a, b] = await Promise.allSettled([levels, ends]);
  if (a.status === "rejected" || b.status === "rejected") {
    if (a.status === "fulfilled") a.value();
    if (b.status === "fulfilled") b.value();
    throw a.status === "rejected" ? a.reason : (b as PromiseRejectedResult).reason;
  }
  let done = false;
  return () => {
    if (done) return;
    done = true;
    a.value();
    b.value();
  };
}

/** The meter position of a level: −60 dBFS and below is empty, 0 dBFS full. */
export function meterFraction(db: number): number {
  if (typeof db !== "number" || !Number.isFinite(db)) return 0;
  return Math.min(1, Math.max(0, (db + 60) / 60));
}

export function judgeLevel(peak: number, db: number): MicLevelQuality {
  if (peak >= CLIPPING_PEAK) return "clipping";
  if (db < HEARD_DB) return "silent";
  if (db < QUIET_DB) return "quiet";
  return "good";
}

/** How many of the meter's bars are lit for a level. */
export function litBars(db: number, running: boolean, bars = METER_BARS): number {
  return running ? Math.round(meterFraction(db) * bars) : 0;
}
