/**
 * Keeps a surface's native window just large enough for its animated content: a larger size is
 * applied at once, a smaller one only after the morph towards it had time to end (240 + 60 ms),
 * so the window is never smaller than the outline on screen.
 */
import { MORPH_MS, WINDOW_PADDING } from "./motion";

export interface WindowSize {
  width: number;
  height: number;
}

export interface FitterTimers {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export interface WindowFitter {
  /** Fits the window to a content size plus the padding on every side (12 px by default). */
  fit(size: WindowSize, padding?: number): void;
  /** Drops a pending shrink and forgets the last applied size. */
  reset(): void;
}

export const SHRINK_DELAY_MS = MORPH_MS + 60;

const browserTimers: FitterTimers = {
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

export function createWindowFitter(
  apply: (size: WindowSize) => void,
  timers: FitterTimers = browserTimers,
): WindowFitter {
  let last: WindowSize = { width: 0, height: 0 };
  let pending: unknown = undefined;
  let pendingTarget: WindowSize | null = null;
  const same = (a: WindowSize, b: WindowSize) => a.width === b.width && a.height === b.height;

  const cancelPending = () => {
    if (pending !== undefined) timers.clearTimeout(pending);
    pending = undefined;
    pendingTarget = null;
  };

  const applySize = (size: WindowSize) => {
    last = size;
    apply({ ...size });
  };

  return {
    fit(size, padding = WINDOW_PADDING) {
      const target = {
        width: Math.ceil(size.width + 2 * padding),
        height: Math.ceil(size.height + 2 * padding),
      };
      // Measuring the same content again keeps the shrink already on its way.
      if (pendingTarget && same(target, pendingTarget)) return;
      cancelPending();
      if (same(target, last)) return;
      const grow = { width: Math.max(target.width, last.width), height: Math.max(target.height, last.height) };
      if (!same(grow, last)) applySize(grow);
      if (!same(grow, target)) {
        pendingTarget = target;
        pending = timers.setTimeout(() => {
          pending = undefined;
          pendingTarget = null;
          applySize(target);
        }, SHRINK_DELAY_MS);
      }
    },
    reset() {
      cancelPending();
      last = { width: 0, height: 0 };
    },
  };
}
