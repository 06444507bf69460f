/**
 * Small view aids for state that changes over time: presence (mount, then open two frames later;
 * close, then unmount after a delay), a spinner that finishes its turn, a tweened number and a
 * flash flag. When the system asks for reduced motion every change is immediate.
 */
import { useCallback, useEffect, useRef, useState } from "react";

export function prefersReducedMotion(): boolean {
  if (typeof window === "undefined" || typeof window.matchMedia !== "function") return false;
  try {
    return window.matchMedia("(prefers-reduced-motion: reduce)").matches;
  } catch {
    return false;
  }
}

export type PresencePhase = "open" | "closed";

export interface Presence {
  mounted: boolean;
  state: PresencePhase;
}

export const DEFAULT_CLOSE_DELAY_MS = 140;

/** Keeps an element mounted while it animates in and out. */
export function usePresenceState(open: boolean, closeDelayMs = DEFAULT_CLOSE_DELAY_MS): Presence {
  const [mounted, setMounted] = useState(open);
  const [state, setState] = useState<PresencePhase>(() => (open && prefersReducedMotion() ? "open" : "closed"));

  useEffect(() => {
    const reduced = prefersReducedMotion();
    if (open) {
      setMounted(true);
      if (reduced) {
        setState("open");
        return;
      }
      let second = 0;
      const first = requestAnimationFrame(() => {
        second = requestAnimationFrame(() => setState("open"));
      });
      return () => {
        cancelAnimationFrame(first);
        cancelAnimationFrame(second);
      };
    }
    setState("closed");
    if (reduced) {
      setMounted(false);
      return;
    }
    const timer = setTimeout(() => setMounted(false), closeDelayMs);
    return () => clearTimeout(timer);
  }, [open, closeDelayMs]);

  return { mounted, state };
}

export interface Spinner {
  spinning: boolean;
  /** Hand to the spinning element's `onAnimationIteration`. */
  onAnimationIteration: () => void;
}

/** Spins while active; when activity ends the current turn is finished before it stops. */
export function useSpinnerState(active: boolean): Spinner {
  const [spinning, setSpinning] = useState(active);
  const activeRef = useRef(active);
  activeRef.current = active;

  useEffect(() => {
    if (active) setSpinning(true);
    else if (prefersReducedMotion()) setSpinning(false);
  }, [active]);

  const onAnimationIteration = useCallback(() => {
    if (!activeRef.current) setSpinning(false);
  }, []);

  return { spinning, onAnimationIteration };
}

export const DEFAULT_TWEEN_MS = 200;

/** The number to show while moving from the shown value to the target (ease-out cubic). */
export function useTweenedNumber(target: number, durationMs = DEFAULT_TWEEN_MS): number {
  const [shown, setShown] = useState(target);
  const shownRef = useRef(target);

  useEffect(() => {
    const set = (value: number) => {
      shownRef.current = value;
      setShown(value);
    };
    const from = shownRef.current;
    if (!Number.isFinite(target) || !Number.isFinite(from) || durationMs <= 0 || prefersReducedMotion()) {
      set(target);
      return;
    }
    if (from === target) return;
    let start: number | undefined;
    let frame = requestAnimationFrame(function step(now) {
      if (start === undefined) start = now;
      const p = Math.min(1, (now - start) / durationMs);
      if (p >= 1) {
        set(target);
        return;
      }
      const eased = 1 - Math.pow(1 - p, 3);
      set(Math.round(from + (target - from) * eased));
      frame = requestAnimationFrame(step);
    });
    return () => cancelAnimationFrame(frame);
  }, [target, durationMs]);

  return shown;
}

export const DEFAULT_FLASH_MS = 1800;

/** A flag that the trigger raises and a timer lowers again; triggering again restarts the timer. */
export function useFlashFlag(durationMs = DEFAULT_FLASH_MS): [boolean, () => void] {
  const [flag, setFlag] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  useEffect(() => () => clearTimeout(timer.current), []);

  const trigger = useCallback(() => {
    clearTimeout(timer.current);
    setFlag(true);
    timer.current = setTimeout(() => setFlag(false), durationMs);
  }, [durationMs]);

  return [flag, trigger];
}
