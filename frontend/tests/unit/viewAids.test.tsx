import { act, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { useFlashFlag, usePresenceState, useSpinnerState, useTweenedNumber } from "../../src/shared/viewAids";
import { advance, setReducedMotion, useFakeClock } from "./timers";

beforeEach(() => {
  useFakeClock();
  setReducedMotion(false);
});
afterEach(() => setReducedMotion(false));

describe("presence", () => {
  it("mounts at once, opens two frames later, and unmounts after the close delay", () => {
    const { result, rerender } = renderHook(({ open }) => usePresenceState(open), { initialProps: { open: false } });
    expect(result.current).toEqual({ mounted: false, state: "closed" });
    rerender({ open: true });
    expect(result.current).toEqual({ mounted: true, state: "closed" });
    advance(16);
    expect(result.current.state).toBe("closed");
    advance(16);
    expect(result.current).toEqual({ mounted: true, state: "open" });
    rerender({ open: false });
    expect(result.current).toEqual({ mounted: true, state: "closed" });
    advance(139);
    expect(result.current.mounted).toBe(true);
    advance(1);
    expect(result.current.mounted).toBe(false);
  });

  it("changes at once under reduced motion", () => {
    setReducedMotion(true);
    const { result, rerender } = renderHook(({ open }) => usePresenceState(open), { initialProps: { open: false } });
    rerender({ open: true });
    expect(result.current).toEqual({ mounted: true, state: "open" });
    rerender({ open: false });
    expect(result.current).toEqual({ mounted: false, state: "closed" });
  });
});

describe("timed values", () => {
  it("tweens to the exact target in whole numbers and shows non-finite targets at once", () => {
    const { result, rerender } = renderHook(({ n }) => useTweenedNumber(n), { initialProps: { n: 0 } });
    rerender({ n: 100 });
    advance(16);
    advance(48);
    const midway = result.current;
    expect(midway).toBeGreaterThan(0);
    expect(midway).toBeLessThan(100);
    expect(Number.isInteger(midway)).toBe(true);
    advance(300);
    expect(result.current).toBe(100);
    rerender({ n: Number.NaN });
    expect(result.current).toBeNaN();
  });

  it("restarts the flash timer on every trigger", () => {
    const { result } = renderHook(() => useFlashFlag(1800));
    act(() => result.current[1]());
    advance(1000);
    act(() => result.current[1]());
    advance(1000);
    expect(result.current[0]).toBe(true);
    advance(800);
    expect(result.current[0]).toBe(false);
  });

  it("lets the spinner finish its turn after activity ends", () => {
    const { result, rerender } = renderHook(({ active }) => useSpinnerState(active), { initialProps: { active: true } });
    rerender({ active: false });
    expect(result.current.spinning).toBe(true);
    act(() => result.current.onAnimationIteration());
    expect(result.current.spinning).toBe(false);
  });
});
