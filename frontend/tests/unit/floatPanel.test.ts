import { describe, expect, it } from "vitest";
import {
  INITIAL_PANEL,
  barHeight,
  cueFor,
  cueText,
  errorLabelKey,
  errorNoteKey,
  levelFromRms,
  panelView,
  panelWindowSize,
  reducePanel,
  type PanelAction,
  type PanelRecord,
} from "../../src/float/panelModel";

const run = (...actions: PanelAction[]) => actions.reduce(reducePanel, INITIAL_PANEL);
const recording: PanelAction = { type: "update", visible: true, status: "recording" };
const card: PanelAction = { type: "review-load", payload: { text: "draft" } };

describe("panel record and views", () => {
  it("walks a dictation from listening to hidden", () => {
    expect(panelView(INITIAL_PANEL)).toBe("hidden");
    expect(panelView(run(recording))).toBe("listening");
    expect(panelView(run(recording, { type: "update", status: "transcribing" }))).toBe("thinking");
    expect(panelView(run(recording, { type: "update", status: "typing" }))).toBe("done");
    expect(panelView(run(recording, { type: "update", status: "signin" }))).toBe("signin");
    expect(panelView(run(recording, { type: "hide" }))).toBe("hidden");
  });

  it("shows a copied notice until a new recording starts", () => {
    const copied = run(recording, { type: "copied", warning: "uncertain" });
    expect(copied).toMatchObject({ visible: true, status: "typing", copied: "uncertain" });
    expect(panelView(copied)).toBe("copied");
    // A repeated "recording" update for the running recording keeps nothing new; a fresh one clears.
    const again = reducePanel({ ...copied, status: "recording" }, recording);
    expect(again.copied).toBe("uncertain");
    expect(reducePanel(copied, recording).copied).toBeNull();
  });

  it("ignores errors and hides while a card is open; the card's close leads to done", () => {
    const open = run(recording, card);
    expect(panelView(open)).toBe("review");
    const withError = reducePanel(open, { type: "error", payload: { error: "POLISH_FAILED" } });
    const hidden = reducePanel(withError, { type: "hide" });
    expect(hidden).toBe(open);
    const closed = reducePanel(hidden, { type: "review-close" });
    expect(panelView(closed)).toBe("done");
    expect(reducePanel(closed, { type: "review-close" })).toBe(closed);
    // A new recording takes the card away.
    expect(panelView(reducePanel(open, recording))).toBe("listening");
  });

  it("dismissing an error without a card hides the content; with a card it only drops the error", () => {
    const errored = run(recording, { type: "error", payload: { error: "POLISH_TIMEOUT" } });
    expect(panelView(errored)).toBe("error");
    const dismissed = reducePanel(errored, { type: "dismiss-error" });
    expect(panelView(dismissed)).toBe("hidden");
    const withCard: PanelRecord = { ...errored, review: { text: "x" } };
    expect(reducePanel(withCard, { type: "dismiss-error" })).toMatchObject({ visible: true, error: null });
  });

  it.each([
    ["CAPTURE_MICROPHONE", "transcribe.status.captureMicrophone"],
    ["CAPTURE_RECOGNITION", "transcribe.status.captureRecognition"],
    ["CAPTURE_TIMEOUT", "transcribe.status.captureTimeout"],
    ["PAGE_ENDED", "transcribe.status.pageEnded"],
    ["PAGE_LEFT", "transcribe.status.pageLeft"],
    ["HOLD_UNHELD", "transcribe.status.holdUnheld"],
    ["CUDA error: out of memory", "transcribe.status.llmErrorMemory"],
    ["cudaMalloc failed", "transcribe.status.llmErrorMemory"],
    ["ECONNREFUSED 127.0.0.1:11434", "transcribe.status.llmErrorConnection"],
    ["could not connect", "transcribe.status.llmErrorConnection"],
    ["请求失败：502", "transcribe.status.llmErrorConnection"],
    ["Model 'qwen' not found", "transcribe.status.llmErrorModelNotFound"],
    ["POLISH_TIMEOUT", "transcribe.status.llmErrorTimeout"],
    ["ETIMEDOUT", "transcribe.status.llmErrorTimeout"],
    ["Invalid API key", "transcribe.status.llmErrorAuth"],
    ["401 Unauthorized", "transcribe.status.llmErrorAuth"],
    ["CONTEXT_TOO_LONG", "transcribe.status.llmSkippedTooLong"],
    ["EDIT_FAILED", "transcribe.status.editFailed"],
    ["EDIT_UNAVAILABLE", "transcribe.status.editUnavailable"],
    ["EDIT_TARGET_CHANGED", "transcribe.status.editTargetChanged"],
    ["ASK_FAILED", "transcribe.status.askFailed"],
    ["MODE_NEEDS_LLM", "transcribe.status.modeNeedsModel"],
    ["POLISH_FAILED", "transcribe.status.llmError"],
    // The order decides: a timeout while connecting counts as a connection problem.
    ["connect timeout", "transcribe.status.llmErrorConnection"],
  ])("the error %j is labelled %s", (text, key) => {
    expect(errorLabelKey(text)).toBe(key);
  });

  it.each([
    [{ error: "MODE_NEEDS_LLM", copied: "uncertain" }, null],
    [{ error: "POLISH_FAILED", copied: "uncertain" }, "transcribe.capsule.copiedUncertain"],
    [{ error: "POLISH_FAILED", copied: "notInserted" }, "transcribe.capsule.copied"],
    [{ error: "CAPTURE_TIMEOUT", originalTextOutput: true }, "transcribe.status.capturePartialKept"],
    [{ error: "PAGE_ENDED", kept: true }, "transcribe.status.pageEndedKept"],
    [{ error: "PAGE_ENDED", kept: false }, "transcribe.status.pageEndedNothing"],
    [{ error: "PAGE_LEFT", window: "main" }, "transcribe.status.pageLeftNote"],
    [{ error: "HOLD_UNHELD" }, "transcribe.status.holdUnheldNote"],
    [{ error: "CAPTURE_MICROPHONE" }, "transcribe.status.captureInstructionKept"],
    [{ error: "POLISH_TIMEOUT", originalTextOutput: true }, "transcribe.status.llmErrorOriginalOutput"],
    [{ error: "POLISH_FAILED" }, "transcribe.capsule.retry"],
  ])("the note under %j is %s", (payload, key) => {
    expect(errorNoteKey(payload)).toBe(key);
  });

  it.each([
    [0.001, 0],
    [0.178, 1],
    [1, 1],
    [0, 0],
    [Number.NaN, 0],
  ])("a voice level of %f shows as %f", (rms, level) => {
    expect(levelFromRms(rms)).toBeCloseTo(level, 2);
  });

  it("-35 dB shows as about 0.43, and the bars stay between 3 and 16 px", () => {
    expect(levelFromRms(0.0178)).toBeCloseTo(0.43, 2);
    expect(barHeight(2, 0, 1234, false)).toBe(3);
    expect(barHeight(2, 1, 0, true)).toBe(16);
    for (let t = 0; t < 2000; t += 37) {
      for (let i = 0; i < 5; i++) {
        const h = barHeight(i, 1, t, false);
        expect(h).toBeGreaterThanOrEqual(3);
        expect(h).toBeLessThanOrEqual(16);
      }
    }
  });

  it("builds the cue from the voice mode and hands-free", () => {
    const t = (key: string, o?: Record<string, unknown>) => (o ? `${key}(${String(o.lang)})` : key);
    expect(cueFor({ kind: "dictate", handsFree: false })).toBeNull();
    expect(cueText(cueFor({ kind: "dictate", handsFree: true })!, t)).toBe("voiceModes.cue.handsFree");
    expect(cueText({ kind: "translate", handsFree: true, lang: "English" }, t)).toBe(
      "voiceModes.cue.translate(English) · voiceModes.cue.handsFree",
    );
    expect(cueText({ kind: "edit" }, t)).toBe("voiceModes.cue.edit");
    expect(cueText(cueFor({ kind: "busy", handsFree: false })!, t)).toBe("voiceModes.cue.busy");
  });

  it("sizes narrow views at 480 wide and the card in steps of 48 px", () => {
    expect(panelWindowSize("listening", 66)).toEqual({ width: 480, height: 76 });
    expect(panelWindowSize("error", 100.4)).toEqual({ width: 480, height: 100 });
    expect(panelWindowSize("review", 250)).toEqual({ width: 584, height: 288 });
    expect(panelWindowSize("review", 60)).toEqual({ width: 584, height: 96 });
  });
});
