import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { PickController, type PickDeps } from "../../src/pick/pickController";
import { DESCRIBE_MARKER, initialPrompt, readPickPayload, type PickPayload } from "../../src/pick/pickModel";
import type { ClipCapture, ClipOptions, WavClip } from "../../src/voice/clip";

type Call = { cmd: string; args: Record<string, unknown> };

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/** A controller over a scripted native side and a clip capture the test settles by hand. */
function setup(answers: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
  const calls: Call[] = [];
  const clips: { options: ClipOptions; done: ReturnType<typeof deferred<WavClip | null>>; stopped: boolean }[] = [];
  const failures: unknown[] = [];
  const deps: PickDeps = {
    invoke: async <T,>(cmd: string, args: Record<string, unknown> = {}) => {
      calls.push({ cmd, args });
      const answer = answers[cmd];
      return (answer ? await answer(args) : null) as T;
    },
    recordClip(options): ClipCapture {
      const entry = { options, done: deferred<WavClip | null>(), stopped: false };
      clips.push(entry);
      return { done: entry.done.promise, stop: () => void (entry.stopped = true), snapshot: () => null };
    },
    now: () => performance.now(),
    setTimeout: (fn, ms) => setTimeout(fn, ms),
    clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
    reportFailure: (e) => failures.push(e),
  };
  const controller = new PickController(deps);
  const named = (cmd: string) => calls.filter((c) => c.cmd === cmd);
  const logged = () => named("pelzan_log").map((c) => c.args.event as Record<string, unknown>);
  return { controller, calls, named, logged, clips, failures };
}

const payload = (patch: Partial<PickPayload> = {}): PickPayload => ({
  selected: "章",
  before: "我们明天去",
  after: "老师家",
  raw: "我们明天去张老师家",
  sceneId: "general",
  seq: 1,
  above: false,
  mode: "post_insert",
  presetCandidates: ["张", "掌", "帐", "仗"],
  autoDismissMs: 6500,
  ...patch,
});

const clip: WavClip = { bytes: new Uint8Array([82, 73, 70, 70]), sampleRate: 16000, samples: 0, durationMs: 0 };
const flush = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve();
};

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "performance"] });
});
afterEach(() => vi.useRealTimers());

describe("openings", () => {
  it("handles the same opening once, whether it came from get_pick or the event", async () => {
    const { controller, named } = setup();
    await controller.open(payload({ presetCandidates: [] }));
    await controller.open(payload({ presetCandidates: [] }));
    expect(named("pelzan_candidates")).toHaveLength(1);
    await controller.open(null);
    await controller.open({ selected: "x" });
    expect(controller.getState().payload?.seq).toBe(1);
  });

  it("shows at most three preset chips at once and asks for nothing", async () => {
    const { controller, named } = setup();
    await controller.open(payload());
    expect(controller.getState()).toMatchObject({ status: "idle", candidates: ["张", "掌", "帐"] });
    expect(named("pelzan_candidates")).toHaveLength(0);
  });

  it("asks the language model without presets and still keeps three; in place it keeps all", async () => {
    const { controller, named } = setup({ pelzan_candidates: () => ["a", "b", "c", "d"] });
    await controller.open(payload({ presetCandidates: [] }));
    expect(named("pelzan_candidates")[0].args).toEqual({
      request: { before: "我们明天去", selected: "章", after: "老师家", raw: "我们明天去张老师家", respoken: null },
    });
    expect(controller.getState().candidates).toEqual(["a", "b", "c"]);
    await controller.open(payload({ seq: 2, mode: "selection", presetCandidates: [], autoDismissMs: null }));
    expect(controller.getState().candidates).toEqual(["a", "b", "c", "d"]);
  });

  it("drops a candidate answer that arrives after a newer opening", async () => {
    const slow = deferred<string[]>();
    const { controller } = setup({ pelzan_candidates: () => slow.promise });
    const first = controller.open(payload({ seq: 1, mode: "selection", presetCandidates: [] }));
    await controller.open(payload({ seq: 2 }));
    slow.resolve(["late"]);
    await first;
    expect(controller.getState()).toMatchObject({ candidates: ["张", "掌", "帐"], status: "idle" });
  });

  it.each([
    ["selection", [] as string[], null, { key: "pick.noCandidates" }],
    ["selection", null, "boom", { key: "pick.tryAgain" }],
    ["post_insert", null, "boom", null],
  ])("in mode %s, candidates %j / failure %j leave the note %j", async (mode, list, failure, note) => {
    const { controller, failures } = setup({
      pelzan_candidates: () => {
        if (failure) throw failure;
        return list;
      },
    });
    await controller.open(payload({ mode, presetCandidates: [] }));
    expect(controller.getState()).toMatchObject({ status: "idle", note });
    expect(failures).toEqual(failure ? [failure] : []);
  });
});

describe("applying and closing", () => {
  it("applies a chip with the receipt flag and closes 950 ms later", async () => {
    const { controller, named, logged } = setup();
    await controller.open(payload());
    vi.advanceTimersByTime(1200);
    await controller.apply("张", "candidate_pick", 0);
    expect(named("pelzan_pick_apply")[0].args).toEqual({
      original: "章",
      value: "张",
      kind: "candidate_pick",
      rank: 0,
      shown: 3,
      latencyMs: 0,
      keepOpenForReceipt: true,
    });
    expect(logged()).toEqual([
      { type: "fix", where: "post_insert", method: "candidate_pick", rank: 0, selected: "章", chosen: "张", ms: 1200 },
    ]);
    expect(controller.getState().receipt).toBe("张");
    vi.advanceTimersByTime(949);
    expect(named("pelzan_pick_close")).toHaveLength(0);
    vi.advanceTimersByTime(1);
    expect(named("pelzan_pick_close")).toHaveLength(1);
  });

  it("an old receipt timer does not close a newer opening", async () => {
    const { controller, named } = setup();
    await controller.open(payload({ seq: 1 }));
    await controller.apply("张", "candidate_pick", 0);
    vi.advanceTimersByTime(500);
    await controller.open(payload({ seq: 2, selected: "在" }));
    vi.advanceTimersByTime(2000);
    expect(named("pelzan_pick_close")).toHaveLength(0);
    expect(controller.getState()).toMatchObject({ receipt: null, payload: { seq: 2 } });
  });

  it("a failed apply keeps the opening and asks to try again", async () => {
    const { controller, failures } = setup({
      pelzan_pick_apply: () => {
        throw "paste failed";
      },
    });
    await controller.open(payload({ mode: "selection", presetCandidates: [], autoDismissMs: null }));
    await controller.apply("", "candidate_pick", -1);
    expect(failures).toEqual(["paste failed"]);
    expect(controller.getState()).toMatchObject({ status: "idle", note: { key: "pick.tryAgain" }, payload: { seq: 1 } });
    expect(controller.currentSeq).toBe(1);
  });

  it("a deletion is logged and sent as delete; an in-place apply ends the opening", async () => {
    const { controller, named, logged } = setup({ pelzan_candidates: () => ["x"] });
    await controller.open(payload({ mode: "selection", presetCandidates: [], autoDismissMs: null }));
    await controller.apply("", "candidate_pick", -1);
    expect(named("pelzan_pick_apply")[0].args).toMatchObject({ value: "", kind: "delete", rank: -1 });
    expect(named("pelzan_pick_apply")[0].args).not.toHaveProperty("keepOpenForReceipt");
    expect(logged()[0]).toMatchObject({ type: "fix", where: "inplace", method: "delete", chosen: "" });
    expect(controller.currentSeq).toBe(-1);
  });

  it("closing logs the abandonment; a fold for the shown opening clears it once the fold has played", async () => {
    const { controller, named, logged } = setup();
    const fold = deferred<void>();
    controller.view = { fold: () => fold.promise, resetFitter: vi.fn() };
    await controller.open(payload({ seq: 4 }));
    vi.advanceTimersByTime(300);
    controller.close();
    expect(logged()).toEqual([{ type: "fix-abandon", where: "post_insert", selected: "章", ms: 300 }]);
    expect(named("pelzan_pick_close")).toHaveLength(1);
    const folding = controller.fold({ seq: 4 });
    expect(controller.getState()).toMatchObject({ folding: true, payload: { seq: 4 } });
    fold.resolve();
    await folding;
    expect(controller.getState()).toMatchObject({ folding: false, payload: null });
    expect(controller.view.resetFitter).toHaveBeenCalledTimes(1);
  });

  it("an opening during the fold is shown and keeps its payload", async () => {
    const { controller } = setup();
    const fold = deferred<void>();
    const resetFitter = vi.fn();
    controller.view = { fold: () => fold.promise, resetFitter };
    await controller.open(payload({ seq: 4 }));
    const folding = controller.fold({ seq: 4 });
    await controller.open(payload({ seq: 5 }));
    fold.resolve();
    await folding;
    expect(controller.getState()).toMatchObject({ folding: false, payload: { seq: 5 } });
    expect(resetFitter).not.toHaveBeenCalled();
  });

  it("custom spelling: empty closes the input, the same word closes the window, another word applies", async () => {
    const { controller, named } = setup();
    await controller.open(payload());
    controller.openInput();
    expect(named("pelzan_pick_set_focusable").map((c) => c.args)).toEqual([{ focusable: true }]);
    controller.setInputText("  ");
    controller.confirmInput();
    expect(controller.getState().editing).toBe(false);
    controller.openInput();
    controller.setInputText(" 章 ");
    controller.confirmInput();
    expect(named("pelzan_pick_close")).toHaveLength(1);
    expect(named("pelzan_pick_apply")).toHaveLength(0);
    await controller.open(payload({ seq: 2 }));
    controller.openInput();
    controller.setInputText("璋");
    controller.confirmInput();
    await flush();
    expect(named("pelzan_pick_apply")[0].args).toMatchObject({ value: "璋", kind: "candidate_pick", rank: -1 });
    expect(named("pelzan_pick_set_focusable").map((c) => c.args.focusable)).toEqual([true, false, true, false, true, false]);
  });
});

describe("re-speak and describe", () => {
  const inPlace = (patch: Partial<PickPayload> = {}) =>
    payload({ mode: "selection", presetCandidates: [], autoDismissMs: null, ...patch });

  it("re-speaks: stores the clip, recognises it with the context prompt, discards it and applies the best", async () => {
    const { controller, named, logged, clips } = setup({
      pelzan_candidates: (a) => ((a.request as { respoken: unknown }).respoken ? ["张", "章"] : ["x"]),
      pelzan_save_wav: () => "/tmp/pelzan-respeak-1.wav",
      transcribe_audio: () => ({ text: "  zhang  " }),
    });
    await controller.open(inPlace());
    const voice = controller.voice("respeak");
    expect(controller.getState().status).toBe("listening");
    clips[0].done.resolve(clip);
    await voice;
    expect(named("pelzan_save_wav")[0].args).toEqual({ data: [82, 73, 70, 70] });
    expect(named("transcribe_audio")[0].args).toEqual({
      request: { sceneId: "general", audioPath: "/tmp/pelzan-respeak-1.wav", initialPrompt: "我们明天去章老师家" },
    });
    expect(named("pelzan_discard_wav")[0].args).toEqual({ path: "/tmp/pelzan-respeak-1.wav" });
    expect((named("pelzan_candidates")[1].args.request as { respoken: string }).respoken).toBe("zhang");
    expect(logged()[0]).toEqual({ type: "respeak-heard", where: "inplace", heard: "zhang", best: "张" });
    expect(named("pelzan_pick_apply")[0].args).toMatchObject({ value: "张", kind: "respeak", rank: 0, shown: 2 });
  });

  it("describe adds the marker; the prompt keeps at most 40 characters on either side", async () => {
    const long = "一二三四五六七八九十".repeat(5);
    const { controller, named, clips } = setup({
      pelzan_candidates: () => [],
      pelzan_save_wav: () => "/tmp/c.wav",
      transcribe_audio: () => ({ text: "弓长张" }),
    });
    await controller.open(inPlace({ before: long, after: long }));
    const voice = controller.voice("describe");
    clips[0].done.resolve(clip);
    await voice;
    const prompt = (named("transcribe_audio")[0].args.request as { initialPrompt: string }).initialPrompt;
    expect(prompt).toBe(initialPrompt(inPlace({ before: long, after: long })));
    expect(Array.from(prompt)).toHaveLength(81);
    expect((named("pelzan_candidates")[1].args.request as { respoken: string }).respoken).toBe(`${DESCRIBE_MARKER}弓长张`);
    expect(controller.getState()).toMatchObject({ status: "idle", note: { key: "pick.noReplacement", params: { heard: "弓长张" } } });
  });

  it("nothing heard ends in noAudio without calling the recogniser", async () => {
    const { controller, named, clips } = setup({ pelzan_candidates: () => ["x"] });
    await controller.open(inPlace());
    const voice = controller.voice("respeak");
    clips[0].done.resolve(null);
    await voice;
    expect(named("pelzan_save_wav")).toHaveLength(0);
    expect(named("transcribe_audio")).toHaveLength(0);
    expect(controller.getState()).toMatchObject({ status: "idle", note: { key: "pick.noAudio" } });
  });

  it("the clip file is discarded even when recognition fails", async () => {
    const { controller, named, clips, failures } = setup({
      pelzan_candidates: () => ["x"],
      pelzan_save_wav: () => "/tmp/c.wav",
      transcribe_audio: () => {
        throw "Invalid WAV file: too small";
      },
    });
    await controller.open(inPlace());
    const voice = controller.voice("respeak");
    clips[0].done.resolve(clip);
    await voice;
    expect(named("pelzan_discard_wav").map((c) => c.args)).toEqual([{ path: "/tmp/c.wav" }]);
    expect(failures).toEqual(["Invalid WAV file: too small"]);
    expect(controller.getState()).toMatchObject({ status: "idle", note: { key: "pick.tryAgain" } });
  });

  it("the same button stops the capture; a fold during a capture stops it and drops the result", async () => {
    const { controller, named, clips } = setup({ pelzan_candidates: () => ["x"], pelzan_save_wav: () => "/tmp/c.wav" });
    await controller.open(inPlace());
    const voice = controller.voice("respeak");
    await controller.voice("respeak");
    expect(clips[0].stopped).toBe(true);
    clips[0].done.resolve(null);
    await voice;

    const again = controller.voice("respeak");
    const folding = controller.fold({ seq: 1 });
    expect(clips[1].stopped).toBe(true);
    clips[1].done.resolve(clip);
    await again;
    await folding;
    expect(named("pelzan_save_wav")).toHaveLength(0);
  });
});

describe("payload reading", () => {
  it("takes the native payload with defaults and refuses one without a sequence number", () => {
    expect(readPickPayload({ seq: 3, selected: "a", presetCandidates: ["b", 4], autoDismissMs: null })).toMatchObject({
      seq: 3,
      selected: "a",
      before: "",
      presetCandidates: ["b"],
      autoDismissMs: null,
      above: false,
    });
    expect(readPickPayload({ selected: "a" })).toBeNull();
    expect(readPickPayload("x")).toBeNull();
  });
});
