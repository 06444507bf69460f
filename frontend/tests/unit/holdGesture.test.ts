import { describe, expect, it } from "vitest";
import { HoldGesture, type HoldHooks } from "../../src/main/dictation/holdGesture";

function hooks(busy: () => boolean) {
  const seen = { starts: 0, refusals: 0, stops: 0 };
  const h: HoldHooks = {
    now: () => 0,
    alive: () => true,
    sceneId: () => "default",
    busy,
    refused: () => {
      seen.refusals++;
    },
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
  it("tells the user of a press that the dictation still being recognised refused, and starts nothing", async () => {
    let busy = true;
    const { h, seen } = hooks(() => busy);
    const gesture = new HoldGesture(h);
    await gesture.press("keyboard");
    await gesture.release("keyboard");
    expect(seen).toEqual({ starts: 0, refusals: 1, stops: 0 });

    busy = false;
    await gesture.press("keyboard");
    await gesture.release("keyboard");
    expect(seen).toEqual({ starts: 1, refusals: 1, stops: 1 });
  });
});
