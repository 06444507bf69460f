import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { i18n } from "../../src/i18n";
import { recognitionDevice } from "../../src/main/dictation/controller";
import { type DesktopSession, setDesktopSession } from "../../src/main/desktopSession";
import { startPolishWait } from "../../src/main/dictation/polishWait";
import { countWords, scenePrompt } from "../../src/main/dictation/rules";
import { invalidateHistoryCache } from "../../src/main/services/history";
import { MODEL_KEY, makeConfig, Rig, settle } from "../support/dictationRig";
import { useFakeClock } from "./timers";

let rig: Rig;

beforeEach(async () => {
  for (const level of ["info", "debug", "warn", "error"] as const) vi.spyOn(console, level).mockImplementation(() => {});
  useFakeClock();
  await i18n.changeLanguage("en");
  invalidateHistoryCache();
  rig = await new Rig().mount();
});

afterEach(() => rig.dispose());

describe("one dictation", () => {
  it("runs the commands in order with the keys the native side reads", async () => {
    const updated = vi.fn();
    window.addEventListener("history-updated", updated);
    await rig.dictate(1000);
    window.removeEventListener("history-updated", updated);

    expect(rig.log()).toEqual([
      "pelzan_auth_status",
      "emit pelzan-edit → float-panel",
      "emit pelzan-voice-mode → float-panel",
      "show_float_panel recording",
      "check_model_exists_cmd",
      "start_vad_recording",
      "register_esc_cancel",
      "show_float_panel transcribing",
      "stop_vad_recording",
      "history_audio_ticket",
      "show_float_panel transcribing",
      "record_performance",
      "show_float_panel transcribing",
      "pelzan_polish_with_blanks",
      "emit pelzan-close-original → float-panel",
      "get_llm_performance_stats",
      "pelzan_deliver",
      "hide_float_panel workflow-complete",
      "add_history_record",
      "attach_history_audio",
      "unregister_esc_cancel",
    ]);
    const shows = rig.args("show_float_panel").map((a) => a.state);
    expect(shows[0]).toEqual({ visible: true, status: "recording", sceneName: "Light polish", segmentTranscribe: true, session: 1 });
    expect(shows[1]).toEqual({
      visible: true,
      status: "transcribing",
      sceneName: "Light polish",
      modelId: MODEL_KEY,
      device: "GPU",
      audioDuration: 0,
      isTranscribing: true,
      skipLlm: false,
    });
    expect(shows[2]).toMatchObject({ audioDuration: 2, hasLlmProfile: true, llmModelId: "gpt-x" });
    expect(shows[3]).toMatchObject({ textLen: 11 });
    expect(rig.args("check_model_exists_cmd")).toEqual([{ modelId: MODEL_KEY }]);
    expect(rig.args("start_vad_recording")).toEqual([{ sceneId: "s1", practiceScene: null, session: 1 }]);
    expect(rig.args("record_performance")).toEqual([
      { request: { modelId: MODEL_KEY, device: "CPU", audioDuration: 2, transcribeTime: 0.8 } },
    ]);
    expect(rig.args("pelzan_polish_with_blanks")).toEqual([
      { sceneId: "s1", text: "hello world", prompt: "⟦pelzan:preset:lightPolish:zh⟧", stream: 1, mode: "compact" },
    ]);
    expect(rig.args("pelzan_deliver")).toEqual([
      { payload: { jevManaged: false, text: "Hello, world.", raw: "hello world", sceneId: "s1", speechSecs: 1.6 } },
    ]);
    const [record] = rig.args("add_history_record");
    expect(Object.keys(record).sort()).toEqual(["content", "duration", "rawContent", "timestamp", "wordCount"]);
    expect(record).toMatchObject({ content: "Hello, world.", duration: 2, wordCount: 2, rawContent: "hello world" });
    expect(rig.args("attach_history_audio")).toEqual([{ historyId: "h1", ticket: 7 }]);
    expect(rig.host.onHistoryRecord).toHaveBeenCalledWith(expect.objectContaining({ id: "h1" }));
    expect(updated).toHaveBeenCalledTimes(1);
  });

  it("stores no raw text when nothing was polished, and delivers nothing for an empty recognition", async () => {
    rig.config = makeConfig({ globalModelConfig: { asrModel: { modelId: "qwen3-asr-1.7b", quantization: "Q5_K_M" } } });
    await rig.dictate();
    expect(rig.native.callsOf("pelzan_polish_with_blanks")).toEqual([]);
    expect("rawContent" in rig.args("add_history_record")[0]).toBe(false);

    rig.stopResult = { text: "  ", failure: null, finalMs: 0 };
    rig.native.calls.length = 0;
    await rig.dictate();
    expect(rig.log()).toContain("hide_float_panel empty-recognition");
    expect(rig.native.callsOf("pelzan_deliver")).toEqual([]);
    expect(rig.native.callsOf("add_history_record")).toEqual([]);
  });

  it("delivers the recognised text with the capture failure code and does not polish", async () => {
    rig.stopResult = { text: "half a sent", failure: "timeout", finalMs: 300 };
    await rig.dictate();
    expect(rig.native.callsOf("pelzan_polish_with_blanks")).toEqual([]);
    expect(rig.args("pelzan_deliver")[0]).toMatchObject({ payload: { text: "half a sent" } });
    expect(rig.emitted("llm-error")).toEqual([{ error: "CAPTURE_TIMEOUT", originalTextOutput: true }]);
  });

  it.each([
    [{ success: false, error: "CONTEXT_TOO_LONG: 9000 tokens" }, "CONTEXT_TOO_LONG"],
    [{ success: false, error: "LLM not configured" }, null],
    [{ success: true, text: "  " }, "POLISH_FAILED"],
  ])("a polish answer %j reaches the panel as %s", async (answer, code) => {
    rig.native.on("pelzan_polish_with_blanks", answer);
    await rig.dictate();
    expect(rig.args("pelzan_deliver")[0]).toMatchObject({ payload: { text: "hello world" } });
    expect(rig.emitted("llm-error")).toEqual(code ? [{ error: code, originalTextOutput: true }] : []);
  });

  // A paste nothing took leaves the panel to the native side's clipboard notice (which hides it
  // after its time); any other failure hides the panel at once.
  it.each([
    ["the clipboard could not be written", "Clipboard unavailable", "hide_float_panel deliver-failed"],
    ["a paste key could not be sent", "Failed to click paste key: no XTest", "hide_float_panel deliver-failed"],
    ["nothing took the paste", "No application took the paste (nothing asked for the text within 750 ms)", null],
  ])("keeps a recovery draft when %s, and still stores the dictation", async (_what, failure, hide) => {
    rig.native.fail("pelzan_deliver", failure);
    await rig.dictate();
    expect(rig.host.addRecoveryDraft).toHaveBeenCalledWith({ id: 1, text: "Hello, world.", warning: "notInserted" });
    const hides = rig.log().filter((line) => line.startsWith("hide_float_panel"));
    expect(hides).toEqual(hide ? [hide] : []);
    expect(rig.native.callsOf("add_history_record")).toHaveLength(1);
  });

  it("offers the pick window for the first swappable name of the polished answer", async () => {
    const name = {
      id: "who",
      kind: "fix",
      label: "name",
      template: "{n}",
      type: "person",
      ui: { type: "choice", field: "n", options: ["Lee", " Li ", "Leigh", "Lea", "Ly"], default: "Li" },
    };
    rig.native.on("pelzan_polish_with_blanks", {
      success: true,
      text: "Ask Li now",
      segments: [{ text: "Ask " }, { blank: name }, { text: " now" }],
    });
    await rig.dictate();
    expect(rig.args("pelzan_deliver")[0]).toMatchObject({ payload: { text: "Ask Li now" } });
    expect(rig.args("pelzan_pick_open_after_insert")).toEqual([
      {
        request: {
          insertedText: "Ask Li now",
          word: "Li",
          before: "Ask ",
          after: " now",
          candidates: ["Lee", "Leigh", "Lea"],
          raw: "hello world",
          sceneId: "s1",
          autoDismissMs: 6500,
        },
      },
    ]);
  });

  it("stops by itself after the maximum duration", async () => {
    rig.config = makeConfig({ maxRecordingDuration: 2 });
    rig.hold("down");
    await settle(1999);
    expect(rig.native.callsOf("stop_vad_recording")).toEqual([]);
    await settle(1);
    expect(rig.native.callsOf("stop_vad_recording")).toHaveLength(1);
    await settle(6000);
    expect(rig.native.callsOf("pelzan_deliver")).toHaveLength(1);
  });
});

describe("the polish wait", () => {
  it("gives the raw text and POLISH_TIMEOUT for an answer after 4,500 ms, having offered the original at 1,500 ms", async () => {
    const polish = rig.native.deferred("pelzan_polish_with_blanks");
    rig.hold("down");
    await settle(800);
    rig.hold("up");
    await settle(100);
    expect(polish.waiting).toBe(1);
    await settle(1500);
    expect(rig.emitted("pelzan-offer-original")).toEqual([1]);
    await settle(3000);
    polish.resolve({ success: true, text: "Too late." });
    await settle(100);
    expect(rig.args("pelzan_deliver")[0]).toMatchObject({ payload: { text: "hello world" } });
    expect(rig.emitted("llm-error")).toEqual([{ error: "POLISH_TIMEOUT", originalTextOutput: true }]);
    expect(rig.args("pelzan_polish_stream_cancel")).toContainEqual({ upto: 1 });
  });

  it("counts an answer that arrives after the limit as a timeout even when the timer ran late", async () => {
    let clock = 0;
    const wait = startPolishWait(() => Promise.resolve("answer"), { now: () => (clock += 4600) - 4600 });
    expect(await wait.done).toEqual({ kind: "timeout" });
  });

  it("uses the original when the panel asks for it", async () => {
    const polish = rig.native.deferred("pelzan_polish_with_blanks");
    rig.hold("down");
    await settle(800);
    rig.hold("up");
    await settle(1600);
    rig.native.deliver("pelzan-use-original", 1);
    await settle(100);
    expect(rig.args("pelzan_deliver")[0]).toMatchObject({ payload: { text: "hello world" } });
    expect(rig.emitted("llm-error")).toEqual([]);
    polish.resolve({ success: true, text: "ignored" });
  });
});

describe("cancellation and supersession", () => {
  it("Escape while polishing delivers and stores nothing", async () => {
    const polish = rig.native.deferred("pelzan_polish_with_blanks");
    rig.hold("down");
    await settle(800);
    rig.hold("up");
    await settle(100);
    rig.native.deliver("esc-cancel-triggered", null);
    await settle(10);
    polish.resolve({ success: true, text: "Hello." });
    await settle(6000);
    expect(rig.log()).toEqual(expect.arrayContaining(["cancel_recording", "hide_float_panel esc-cancel", "unregister_esc_cancel"]));
    expect(rig.native.callsOf("pelzan_deliver")).toEqual([]);
    expect(rig.native.callsOf("add_history_record")).toEqual([]);
  });

  it("a hold the desktop could not tell from a chord is cancelled, and the capsule says to hold longer for a moment", async () => {
    rig.hold("down");
    await settle(400);
    rig.native.deliver("keyhook:unheld", { started: true });
    rig.hold("up");
    await settle(100);
    expect(rig.log()).toEqual(expect.arrayContaining(["cancel_recording", "unregister_esc_cancel", "show_float_panel idle"]));
    expect(rig.log()).not.toContain("hide_float_panel esc-cancel");
    expect(rig.emitted("llm-error")).toEqual([{ error: "HOLD_UNHELD" }]);
    await settle(6000);
    expect(rig.log()).toContain("hide_float_panel hold-unheld");
    expect(rig.native.callsOf("pelzan_deliver")).toEqual([]);
    expect(rig.native.callsOf("add_history_record")).toEqual([]);
    // A tap that began nothing is told the same way, and cancels nothing.
    const cancels = rig.native.callsOf("cancel_recording").length;
    rig.native.deliver("keyhook:unheld", { started: false });
    await settle(100);
    expect(rig.native.callsOf("cancel_recording").length).toBe(cancels);
    expect(rig.emitted("llm-error")).toEqual([{ error: "HOLD_UNHELD" }, { error: "HOLD_UNHELD" }]);
  });

  it("a second dictation during the first one's polishing finishes the first without polish", async () => {
    const polish = rig.native.deferred("pelzan_polish_with_blanks");
    rig.hold("down");
    await settle(800);
    rig.hold("up");
    await settle(100);
    expect(polish.waiting).toBe(1);

    rig.stopResult = { text: "second one", failure: null, finalMs: 500 };
    rig.hold("down");
    await settle(800);
    expect(rig.args("start_vad_recording").map((a) => a.session)).toEqual([1, 2]);
    // The first one's recognised text went out and was stored while the second one records; the
    // panel stayed the second one's.
    expect(rig.args("pelzan_deliver").map((a) => (a.payload as { text: string }).text)).toEqual(["hello world"]);
    expect(rig.args("add_history_record").map((a) => (a as { content: string }).content)).toEqual(["hello world"]);
    expect(rig.log().filter((l) => l.startsWith("hide_float_panel") || l.startsWith("emit llm-error"))).toEqual([]);
    expect(rig.args("pelzan_polish_stream_cancel")).toContainEqual({ upto: 1 });
    polish.resolve({ success: true, text: "First, polished." });
    rig.hold("up");
    await settle(200);
    polish.resolve({ success: true, text: "Second, polished." });
    await settle(6000);
    expect(rig.args("pelzan_deliver").map((a) => (a.payload as { text: string }).text)).toEqual([
      "hello world",
      "Second, polished.",
    ]);
    expect(rig.args("add_history_record")).toHaveLength(2);
    expect(rig.log()).toContain("hide_float_panel workflow-complete");
  });

  it("a press while the last text is being delivered starts at once and delivers after it", async () => {
    const deliver = rig.native.deferred("pelzan_deliver");
    rig.config = makeConfig({ scenes: [{ id: "s1", name: "Default", enabled: true, promptType: "" }] });
    rig.hold("down");
    await settle(800);
    rig.hold("up");
    await settle(100);
    expect(deliver.waiting).toBe(1);
    rig.stopResult = { text: "second one", failure: null, finalMs: 500 };
    rig.hold("down");
    await settle(800);
    expect(rig.args("start_vad_recording").map((a) => a.session)).toEqual([1, 2]);
    rig.hold("up");
    await settle(300);
    expect(deliver.waiting).toBe(1);  // the second waits for the first one's paste
    deliver.resolve(null);
    await settle(300);
    deliver.resolve(null);
    await settle(6000);
    expect(rig.args("pelzan_deliver").map((a) => (a.payload as { text: string }).text)).toEqual(["hello world", "second one"]);
    expect(rig.args("add_history_record").map((a) => (a as { content: string }).content)).toEqual([
      "hello world",
      "second one",
    ]);
  });

  it("a press at any moment of the last one's stop asks for the microphone at once and delivers after it", async () => {
    rig.config = makeConfig({ scenes: [{ id: "s1", name: "Default", enabled: true, promptType: "" }] });
    // 0 ms: the release's stop is not yet sent; 100 ms: its final recognition runs.
    for (const [offset, answers] of [
      [0, ["hello world", "second one"]],
      [100, ["third", "fourth"]],
    ] as const) {
      const stop = rig.native.deferred("stop_vad_recording");
      const before = rig.args("start_vad_recording").length;
      const delivered = rig.args("pelzan_deliver").length;
      rig.hold("down");
      await settle(800);
      rig.hold("up");
      await settle(offset);
      rig.hold("down");
      await settle(5);
      // The second start went out before the first stop answered, with its own session.
      const starts = rig.args("start_vad_recording").slice(before).map((a) => a.session as number);
      expect(starts).toHaveLength(2);
      expect(starts[1]).toBe(starts[0] + 1);
      await settle(100);
      expect(stop.waiting).toBe(1);
      stop.resolve({ text: answers[0], failure: null, finalMs: 300, audioTicket: 40 + offset });
      await settle(400);
      rig.hold("up");
      await settle(100);
      stop.resolve({ text: answers[1], failure: null, finalMs: 300, audioTicket: 41 + offset });
      await settle(6000);
      expect(rig.args("pelzan_deliver").slice(delivered).map((a) => (a.payload as { text: string }).text)).toEqual([...answers]);
    }
    expect(rig.args("add_history_record").map((a) => (a as { content: string }).content)).toEqual([
      "hello world",
      "second one",
      "third",
      "fourth",
    ]);
    // Each stop's own ticket went with its text, never the one asked for after it.
    expect(rig.args("attach_history_audio").map((a) => a.ticket)).toEqual([40, 41, 140, 141]);
    expect(rig.native.callsOf("history_audio_ticket")).toEqual([]);
    expect(rig.native.callsOf("cancel_recording")).toEqual([]);
  });

  it("an interrupted capture finishes with what was heard", async () => {
    rig.hold("down");
    await settle(500);
    rig.native.deliver("pelzan-capture-interrupted", 1);
    await settle(6000);
    expect(rig.native.callsOf("stop_vad_recording")).toHaveLength(1);
    expect(rig.native.callsOf("pelzan_deliver")).toHaveLength(1);
    rig.hold("up");
    await settle(1000);
    expect(rig.native.callsOf("stop_vad_recording")).toHaveLength(1);
  });

  it("a memory error of the recognition opens the memory dialog and drops the dictation", async () => {
    rig.hold("down");
    await settle(500);
    rig.native.deliver("streaming-error", { error: "MEMORY_INSUFFICIENT: 需要约 2400MB 内存，可用 900MB", session: 1 });
    await settle(10);
    expect(rig.log()).toContain("hide_float_panel memory-error");
    expect(rig.host.openMemoryDialog).toHaveBeenCalledWith({ name: "Qwen3 ASR", required: "2400MB", available: "900MB" });
    rig.hold("up");
    await settle(2000);
    expect(rig.native.callsOf("stop_vad_recording")).toEqual([]);
  });
});

describe("the hold gesture", () => {
  it.each([
    [300, true, "stops"],
    [1000, true, "stops"],
    [150, false, "stops"],
  ])("a hold of %i ms with hands-free %s %s at release", async (ms, handsFree, _what) => {
    localStorage.setItem("pelzan.voiceModes", JSON.stringify({ handsFree }));
    window.dispatchEvent(new Event("pelzan:voice-modes-changed"));
    rig.hold("down");
    await settle(ms);
    rig.hold("up");
    await settle(100);
    expect(rig.native.callsOf("stop_vad_recording")).toHaveLength(1);
  });

  it("a 150 ms tap in hands-free mode locks the recording; the next press stops it and its release does nothing", async () => {
    rig.hold("down");
    await settle(150);
    rig.hold("up");
    await settle(3000);
    expect(rig.native.callsOf("stop_vad_recording")).toEqual([]);
    expect(rig.emitted("pelzan-voice-mode")).toEqual([
      { kind: "dictate", handsFree: false },
      { kind: "dictate", handsFree: true },
    ]);
    rig.hold("down");
    await settle(100);
    expect(rig.native.callsOf("stop_vad_recording")).toHaveLength(1);
    rig.hold("up");
    await settle(6000);
    expect(rig.native.callsOf("stop_vad_recording")).toHaveLength(1);
    expect(rig.native.callsOf("start_vad_recording")).toHaveLength(1);
    expect(rig.native.callsOf("pelzan_deliver")).toHaveLength(1);
  });

  it("on sway a 150 ms hold in hands-free mode stops: no tap locks a recording there", async () => {
    const sway: DesktopSession = { kind: "wayland", desktop: "sway", trigger: "sway-ipc", paste: "virtual-keyboard", limitation: "", notice: false };
    setDesktopSession(sway);
    try {
      rig.hold("down");
      await settle(150);
      rig.hold("up");
      await settle(100);
      expect(rig.native.callsOf("stop_vad_recording")).toHaveLength(1);
      expect(rig.emitted("pelzan-voice-mode")).toEqual([{ kind: "dictate", handsFree: false }]);
    } finally {
      setDesktopSession(null);
    }
  });

  it("a release before the gate answers records nothing", async () => {
    const gate = rig.native.deferred("pelzan_auth_status");
    rig.hold("down");
    await settle(50);
    rig.hold("up");
    await settle(50);
    gate.resolve({ loggedIn: true });
    await settle(1000);
    expect(rig.native.callsOf("start_vad_recording")).toEqual([]);
    expect(rig.native.callsOf("show_float_panel")).toEqual([]);
  });

  it("a release while the start is pending stops once the start has finished", async () => {
    const start = rig.native.deferred("start_vad_recording");
    rig.hold("down");
    await settle(400);
    rig.hold("up");
    await settle(1000);
    expect(rig.native.callsOf("stop_vad_recording")).toEqual([]);
    start.resolve(null);
    await settle(100);
    expect(rig.native.callsOf("stop_vad_recording")).toHaveLength(1);
  });
});

describe("the sign-in gate and the model check", () => {
  it("signed out with a local model: the dictation runs", async () => {
    rig.native.on("pelzan_auth_status", { loggedIn: false });
    await rig.dictate();
    expect(rig.native.callsOf("start_vad_recording")).toHaveLength(1);
    expect(rig.native.callsOf("pelzan_deliver")).toHaveLength(1);
    expect(rig.args("show_float_panel").map((a) => (a.state as { status: string }).status)).not.toContain("signin");
  });

  it("signed out without a local model: the model-not-downloaded dialog opens and nothing records", async () => {
    rig.native.on("pelzan_auth_status", { loggedIn: false }).on("check_model_exists_cmd", false);
    await rig.dictate();
    expect(rig.log()).toContain("hide_float_panel model-not-found");
    expect(rig.host.openModelMissing).toHaveBeenCalledWith("Qwen3 ASR");
    expect(rig.native.callsOf("start_vad_recording")).toEqual([]);
    expect(rig.host.ensureBuiltInModel).not.toHaveBeenCalled();
  });

  it("signed in without a local model: the dictation records and the built-in model is fetched silently", async () => {
    rig.native.on("check_model_exists_cmd", false);
    await rig.dictate();
    expect(rig.host.ensureBuiltInModel).toHaveBeenCalledWith(false);
    expect(rig.native.callsOf("start_vad_recording")).toHaveLength(1);
  });

  it("while the active model downloads, a trigger shows a toast and records nothing", async () => {
    rig.host.isDownloading.mockImplementation((key) => key === MODEL_KEY);
    await rig.dictate();
    expect(rig.host.toast).toHaveBeenCalledWith({ type: "info", title: "Qwen3 ASR is still downloading" });
    expect(rig.native.callsOf("start_vad_recording")).toEqual([]);
  });
});

describe("practice and the shortcut test", () => {
  it("a practice dictation reports to the onboarding instead of delivering", async () => {
    rig.controller.setPracticeMode("practice");
    await rig.dictate();
    expect(rig.args("start_vad_recording")).toEqual([{ sceneId: "s1", practiceScene: "practice", session: 1 }]);
    expect(rig.emitted("onboarding-voice-state")).toEqual([
      { status: "recording" },
      { status: "transcribing" },
      { status: "transcribing" },
    ]);
    expect(rig.emitted("onboarding-practice-result")).toEqual([
      { rawText: "hello world", text: "Hello, world.", durationSeconds: 1.6, polished: true },
    ]);
    expect(rig.emitted("onboarding-voice-idle")).toEqual([null]);
    expect(rig.native.callsOf("pelzan_deliver")).toEqual([]);
    expect(rig.native.callsOf("add_history_record")).toEqual([]);
  });

  it("during the shortcut test two presses 1 s apart keep the pill until 1.2 s after the second and confirm twice", async () => {
    rig.native.deliver("pelzan-onboarding-shortcut-test", { active: true });
    rig.hold("down");
    await settle(10);
    rig.hold("up");
    await settle(990);
    rig.hold("down");
    await settle(10);
    rig.hold("up");
    await settle(1180);
    expect(rig.native.callsOf("hide_float_panel")).toEqual([]);
    await settle(20);
    expect(rig.args("hide_float_panel")).toEqual([{ reason: "onboarding-shortcut-test" }]);
    expect(rig.emitted("onboarding-shortcut-confirmed")).toEqual([{ source: "keyboard" }, { source: "keyboard" }]);
    expect(rig.native.callsOf("start_vad_recording")).toEqual([]);
  });
});

describe("dictation rules", () => {
  it.each([
    ["四个汉字 ab", 6],
    ["两个 hello", 2],
    ["", 0],
    ["   ", 0],
    ["one two  three", 3],
    ["中文English混合", 1],
  ])("%j counts %i words", (text, count) => {
    expect(countWords(text)).toBe(count);
  });

  it("builds the polish prompt from the custom prompt, a custom preset or a preset token", () => {
    const config = makeConfig({ llmPromptPresets: { customPresets: { Haiku: "Write it as a haiku." } } });
    const scene = (over: Record<string, unknown>) => ({ ...config.scenes[1], ...over });
    expect(scenePrompt(scene({ customPrompt: "Be brief." }), config, "en")).toBe("Be brief.");
    expect(scenePrompt(scene({ promptType: "professionalPolish" }), config, " EN-us")).toBe("⟦pelzan:preset:lightPolish:en⟧");
    expect(scenePrompt(scene({ promptType: "Haiku" }), config, "zh")).toBe("Write it as a haiku.");
    expect(scenePrompt(scene({ promptType: "Unknown" }), config, "zh-CN")).toBe("⟦pelzan:preset:lightPolish:zh⟧");
  });

  it("files recognition speed under the device the stop result names, else the CPU", () => {
    expect(recognitionDevice({ text: "x", finalMs: 1 })).toBe("CPU");
    expect(recognitionDevice({ device: "Vulkan0" })).toBe("Vulkan0");
    expect(recognitionDevice({ route: "cloud" })).toBe("cloud");
  });
});
