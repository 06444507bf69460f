import { describe, expect, it } from "vitest";
import { HoldGesture, type HoldHooks } from "../../src/main/dictation/holdGesture";

function hooks(busy: () => boolean) {
  const seen = { starts: 0, stops: 0 };
  const h: HoldHooks = {
    now: () => 0,
    alive: () => true,
    sceneId: () => "default",
    busy,
    allow: async () => true,
    handsFree: () => false,
    start: async () => {
      seen.starts++;
      return seen.starts;
    },
    owns: () => true,
    stop: async () => {
      seen.stops++;
    },
    locked: () => {},
    log: () => {},
  };
  return { h, seen };
}

describe("hold gesture", () => {
  it("starts a press that comes while the last dictation is still busy stopping, and stops it at its release", async () => {
    let busy = true;
    const { h, seen } = hooks(() => busy);
    const gesture = new HoldGesture(h);
    await gesture.press("keyboard");
    await gesture.release("keyboard");
    expect(seen).toEqual({ starts: 1, stops: 1 });

    busy = false;
    await gesture.press("keyboard");
    await gesture.release("keyboard");
    expect(seen).toEqual({ starts: 2, stops: 2 });
  });
});
