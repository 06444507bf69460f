import { afterEach, describe, expect, it, vi } from "vitest";
import {
  SpeechGate,
  blockRms,
  blocksToClip,
  encodeWav,
  latestBlocks,
  resampleTo16k,
} from "../../src/voice/clip";
import {
  DOT_SHAPE,
  anyShapeAnimationRunning,
  appearShape,
  cancelShapeAnimations,
  foldShape,
  morphTiming,
  runningShapeAnimation,
  sameShape,
  shapeKeyframe,
} from "../../src/voice/motion";
import { createOutlineReporter, outlineKey, type OutlinePiece } from "../../src/voice/outline";
import { createWindowFitter, type WindowSize } from "../../src/voice/windowFitter";
import { stubProperty } from "../support/stubs";

const shape = (width: number, height = 30, radius = 15) => ({ width, height, radius });

describe("shape motion", () => {
  it.each([
    [100, 240, "cubic-bezier(.2, .8, .2, 1)"],
    [119, 240, "cubic-bezier(.2, .8, .2, 1)"],
    [300, 300, "cubic-bezier(.32, .72, 0, 1)"],
    [480, 360, "cubic-bezier(.32, .72, 0, 1)"],
    [600, 360, "cubic-bezier(.32, .72, 0, 1)"],
  ])("a morph whose width changes by %i px lasts %i ms", (d, duration, easing) => {
    expect(morphTiming(shape(100), shape(100 + d))).toEqual({ duration, easing });
    expect(morphTiming(shape(100 + d), shape(100))).toEqual({ duration, easing });
  });

  it("treats shapes within a pixel (half a pixel of radius) as the same", () => {
    expect(sameShape(shape(100, 30, 15), shape(100.8, 30.9, 15.4))).toBe(true);
    expect(sameShape(shape(100, 30, 15), shape(101, 30, 15))).toBe(false);
    expect(sameShape(shape(100, 30, 15), shape(100, 30, 15.5))).toBe(false);
  });

  it("writes a shape's keyframe in pixels rounded to two decimals", () => {
    expect(shapeKeyframe({ width: 123.456, height: 40.004, radius: 20 })).toEqual({
      width: "123.46px",
      height: "40px",
      minWidth: "123.46px",
      minHeight: "40px",
      maxWidth: "none",
      borderRadius: "20px",
    });
    expect(DOT_SHAPE).toEqual({ width: 30, height: 30, radius: 15 });
  });
});

// An animation as an engine runs one: a play state, a timeline, an effect with its timing, and
// the finish and cancel events.
class FakeAnimation extends EventTarget {
  id = "";
  pending = false;
  playState: AnimationPlayState = "running";
  timeline: object | null = {};
  effect: { getTiming(): { fill: string } } | null;
  constructor(fill: string) {
    super();
    this.effect = { getTiming: () => ({ fill }) };
  }
  finish() {
    this.playState = "finished";
    this.dispatchEvent(new Event("finish"));
  }
  cancel() {
    if (this.playState === "idle") return;
    this.playState = "idle";
    this.dispatchEvent(new Event("cancel"));
  }
}

function animatedElement() {
  const made: FakeAnimation[] = [];
  const el = document.createElement("div");
  const asked = vi.fn(() => []);
  Object.assign(el, {
    animate: (_frames: Keyframe[], options: KeyframeAnimationOptions) => {
      const a = new FakeAnimation(String(options.fill ?? "auto"));
      made.push(a);
      return a;
    },
    getAnimations: asked,
  });
  return { el, made, asked };
}

describe("shape animations", () => {
  it("are let go once over, a held fold once cancelled, and the page never asks the engine for them", () => {
    const { el, made, asked } = animatedElement();
    const documentAsked = vi.fn(() => []);
    stubProperty(document, "getAnimations", { value: documentAsked });
    appearShape(el, shape(200));
    expect(anyShapeAnimationRunning()).toBe(true);
    expect(runningShapeAnimation(el)).toBe(made[0]);
    made[0].finish();
    // Over and holding nothing: off its timeline, its keyframes dropped.
    expect(made[0].timeline).toBeNull();
    expect(made[0].effect).toBeNull();
    expect(anyShapeAnimationRunning()).toBe(false);
    expect(runningShapeAnimation(el)).toBeNull();

    void foldShape(el, shape(200));
    made[1].finish();
    // The fold holds its end: kept until a later shape cancels it.
    expect(made[1].timeline).not.toBeNull();
    expect(anyShapeAnimationRunning()).toBe(false);
    appearShape(el, shape(120));
    expect(made[1].playState).toBe("idle");
    expect(made[1].timeline).toBeNull();
    cancelShapeAnimations(el);
    expect(made[2].timeline).toBeNull();
    expect(anyShapeAnimationRunning()).toBe(false);

    expect(asked).not.toHaveBeenCalled();
    expect(documentAsked).not.toHaveBeenCalled();
  });
});

describe("window fitter", () => {
  afterEach(() => vi.useRealTimers());

  function fitter() {
    vi.useFakeTimers();
    const applied: WindowSize[] = [];
    return { applied, fit: createWindowFitter((s) => applied.push(s)) };
  }

  it("grows at once and shrinks only 300 ms later", () => {
    const { applied, fit } = fitter();
    fit.fit({ width: 480, height: 76 }, 0);
    fit.fit({ width: 584, height: 240 }, 0);
    expect(applied).toEqual([
      { width: 480, height: 76 },
      { width: 584, height: 240 },
    ]);
    fit.fit({ width: 480, height: 76 }, 0);
    expect(applied).toHaveLength(2);
    vi.advanceTimersByTime(200);
    // Measuring the same content again does not postpone the shrink.
    fit.fit({ width: 480, height: 76 }, 0);
    vi.advanceTimersByTime(99);
    expect(applied).toHaveLength(2);
    vi.advanceTimersByTime(1);
    expect(applied.at(-1)).toEqual({ width: 480, height: 76 });
  });

  it("pads the content, first applies the larger of both sizes, and lets a later fit cancel the shrink", () => {
    const { applied, fit } = fitter();
    fit.fit({ width: 300, height: 80 });
    fit.fit({ width: 100, height: 40.2 });
    expect(applied).toEqual([{ width: 324, height: 104 }]);
    vi.advanceTimersByTime(300);
    expect(applied).toEqual([
      { width: 324, height: 104 },
      { width: 124, height: 65 },
    ]);
    fit.fit({ width: 100, height: 200 });
    fit.fit({ width: 100, height: 20 });
    vi.advanceTimersByTime(100);
    fit.fit({ width: 100, height: 200 });
    vi.advanceTimersByTime(1000);
    expect(applied.slice(2)).toEqual([{ width: 124, height: 224 }]);
  });

  it("after reset applies the next size at once, even a smaller one", () => {
    const { applied, fit } = fitter();
    fit.fit({ width: 584, height: 240 }, 0);
    fit.fit({ width: 480, height: 76 }, 0);
    fit.reset();
    vi.advanceTimersByTime(1000);
    fit.fit({ width: 480, height: 76 }, 0);
    expect(applied).toEqual([
      { width: 584, height: 240 },
      { width: 480, height: 76 },
    ]);
  });
});

describe("clip capture", () => {
  const RATE = 48000;
  const BLOCK = 4096;
  const blockMs = (BLOCK / RATE) * 1000;

  /** Feeds blocks of the given levels until the gate ends; answers why and after how long. */
  function run(levels: (i: number) => number, options = {}) {
    const gate = new SpeechGate(RATE, options);
    for (let i = 0; i < 10000; i++) {
      const end = gate.push(levels(i), BLOCK);
      if (end) return { end, ms: gate.elapsedMs, heard: gate.heard };
    }
    throw new Error("the gate never ended");
  }

  it("ends after 5 s without speech, hearing nothing", () => {
    const result = run(() => 0.003);
    expect(result.end).toBe("no-speech");
    expect(result.heard).toBe(false);
    expect(result.ms).toBeGreaterThanOrEqual(5000);
    expect(result.ms).toBeLessThan(5000 + blockMs);
  });

  it("ends 900 ms after the last speech block", () => {
    // Silence, ten blocks of speech, then silence again.
    const result = run((i) => (i >= 5 && i < 15 ? 0.2 : 0.002));
    expect(result.end).toBe("silence");
    expect(result.ms - 15 * blockMs).toBeGreaterThanOrEqual(900);
    expect(result.ms - 15 * blockMs).toBeLessThan(900 + blockMs);
  });

  it("ends at 30 s when the speech never stops", () => {
    const result = run(() => 0.2);
    expect(result).toMatchObject({ end: "max", heard: true });
    expect(result.ms).toBeGreaterThanOrEqual(30000);
    expect(result.ms).toBeLessThan(30000 + blockMs);
  });

  it("learns the noise floor from the first blocks, so steady room noise is not speech", () => {
    // A noisy room at 0.02: the floor rises to its cap of 0.012, speech needs more than 0.036.
    expect(run(() => 0.02).end).toBe("no-speech");
    expect(run((i) => (i === 20 ? 0.05 : 0.02)).end).toBe("silence");
  });

  it("a 48 kHz input gives a third of the samples, each the mean of three", () => {
    const input = Float32Array.from({ length: 4096 }, (_, i) => (i % 3) * 0.1);
    const out = resampleTo16k(input, 48000);
    expect(out.length).toBe(1365);
    for (const v of out) expect(v).toBeCloseTo(0.1, 6);
    const same = Float32Array.from([0.5, -0.5]);
    expect(resampleTo16k(same, 16000)).toBe(same);
    // 44.1 kHz: ratio 2.75625; sample 0 averages inputs 0 and 1, sample 1 inputs 2..4.
    const odd = resampleTo16k(Float32Array.from([1, 3, 5, 7, 9, 11]), 44100);
    expect(Array.from(odd)).toEqual([2, 7]);
  });

  it("writes the 44-byte WAV header and clamped 16-bit samples", () => {
    const bytes = encodeWav(Float32Array.from([0, 1, -1, 2, -2, 0.5, -0.5]));
    const view = new DataView(bytes.buffer);
    const ascii = (at: number) => String.fromCharCode(...bytes.slice(at, at + 4));
    expect(bytes.length).toBe(44 + 14);
    expect([ascii(0), ascii(8), ascii(12), ascii(36)]).toEqual(["RIFF", "WAVE", "fmt ", "data"]);
    expect(view.getUint32(4, true)).toBe(36 + 14);
    expect(view.getUint32(16, true)).toBe(16);
    expect([view.getUint16(20, true), view.getUint16(22, true)]).toEqual([1, 1]);
    expect([view.getUint32(24, true), view.getUint32(28, true)]).toEqual([16000, 32000]);
    expect([view.getUint16(32, true), view.getUint16(34, true)]).toEqual([2, 16]);
    expect(view.getUint32(40, true)).toBe(14);
    const samples = Array.from({ length: 7 }, (_, i) => view.getInt16(44 + 2 * i, true));
    expect(samples).toEqual([0, 32767, -32768, 32767, -32768, 16383, -16384]);
  });

  it("joins blocks into a 16 kHz clip and snapshots the latest blocks", () => {
    const blocks = [0.1, 0.2, 0.3].map((v) => new Float32Array(BLOCK).fill(v));
    const clip = blocksToClip(blocks, RATE);
    expect(clip).toMatchObject({ sampleRate: 16000, samples: Math.floor((3 * BLOCK) / 3) });
    expect(clip.bytes.length).toBe(44 + 2 * clip.samples);
    expect(clip.durationMs).toBeCloseTo((clip.samples / 16000) * 1000, 6);
    expect(latestBlocks(blocks, RATE, 100)).toEqual({ blocks: blocks.slice(1), truncated: true });
    expect(latestBlocks(blocks, RATE)).toEqual({ blocks, truncated: false });
    expect(blockRms(new Float32Array([0.5, -0.5]))).toBe(0.5);
  });
});

describe("outline reporter", () => {
  const pill = (width: number, x = 0): OutlinePiece => ({ x, y: 28, width, height: 30, radius: 15 });

  function rig() {
    const frames: (() => void)[] = [];
    const sent: OutlinePiece[][] = [];
    let outline: OutlinePiece[] = [pill(100)];
    let animating = false;
    let measured = 0;
    const reporter = createOutlineReporter({
      measure: () => {
        measured++;
        return outline;
      },
      send: (pieces) => sent.push(pieces),
      animating: () => animating,
      frame: (cb) => frames.push(cb),
      cancelFrame: () => {},
    });
    const runFrame = () => frames.shift()?.();
    return {
      reporter,
      sent,
      frames,
      runFrame,
      measured: () => measured,
      set: (next: OutlinePiece[]) => void (outline = next),
      animate: (on: boolean) => void (animating = on),
    };
  }

  it("measures once per frame however often it is asked, and sends only a changed outline", () => {
    const r = rig();
    r.reporter.schedule();
    r.reporter.schedule();
    expect(r.frames).toHaveLength(1);
    r.runFrame();
    expect(r.sent).toEqual([[pill(100)]]);
    // The same outline again, or one within the same whole pixels: nothing is sent.
    r.reporter.schedule();
    r.runFrame();
    r.set([pill(100.3)]);
    r.reporter.schedule();
    r.runFrame();
    expect(r.sent).toHaveLength(1);
    expect(r.frames).toHaveLength(0);
    // A new outline, and an empty one (nothing drawn), are sent.
    r.set([pill(160)]);
    r.reporter.schedule();
    r.runFrame();
    r.set([]);
    r.reporter.schedule();
    r.runFrame();
    expect(r.sent).toEqual([[pill(100)], [pill(160)], []]);
  });

  it("follows a shape animation frame by frame and stops with it", () => {
    const r = rig();
    r.animate(true);
    r.reporter.schedule();
    for (const width of [40, 80, 120, 120]) {
      r.set([pill(width)]);
      r.runFrame();
    }
    expect(r.frames).toHaveLength(1);
    r.animate(false);
    r.runFrame();
    expect(r.frames).toHaveLength(0);
    expect(r.sent.map((p) => p[0].width)).toEqual([40, 80, 120]);
    expect(r.measured()).toBe(5);
    r.reporter.stop();
    r.reporter.schedule();
    expect(r.frames).toHaveLength(0);
  });

  it("keys outlines by whole pixels of every member", () => {
    expect(outlineKey([pill(100), pill(20, 7.6)])).toBe("0,28,100,30,15;8,28,20,30,15");
    expect(outlineKey([])).toBe("");
  });
});
