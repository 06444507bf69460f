import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { i18n } from "../../src/i18n";
import { DictationContext } from "../../src/main/dictation/context";
import {
  checkPracticeResult,
  initialPracticeState,
  practiceReducer,
  type PracticeAction,
  type PracticeResult,
  type PracticeState,
} from "../../src/main/onboarding/practice";
import { PracticeStep } from "../../src/main/onboarding/PracticeStep";
import { dictationPace, weeklySaving } from "../../src/main/onboarding/recap";
import { RecapStep } from "../../src/main/onboarding/RecapStep";
import { Rig } from "../support/dictationRig";
import { useFakeClock } from "./timers";

async function settle(ms = 0): Promise<void> {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

const result = (rawText: string, over: Partial<PracticeResult> = {}): PracticeResult => ({
  rawText,
  text: rawText,
  durationSeconds: 2,
  polished: false,
  ...over,
});

function state(over: Partial<PracticeState> = {}): PracticeState {
  return { ...initialPracticeState(), ...over };
}

describe("practice reducer", () => {
  const filled = { result: result("x"), hidden: false, example: false, skipped: false };
  it.each<[string, PracticeState, PracticeAction, Partial<PracticeState>]>([
    ["recording", state({ index: 1, note: "missed" }), { type: "voice", status: "recording" }, { talk: "listening", captureFor: 1, note: null }],
    ["other voice keeps captureFor", state({ index: 1, captureFor: 0, talk: "listening" }), { type: "voice", status: "transcribing" }, { talk: "processing", captureFor: 0 }],
    ["other voice without capture", state({ index: 2 }), { type: "voice", status: "transcribing" }, { talk: "processing", captureFor: 2 }],
    ["idle after processing here is missed", state({ index: 1, talk: "processing", captureFor: 1 }), { type: "idle" }, { talk: "idle", captureFor: null, note: "missed" }],
    ["idle after processing elsewhere", state({ index: 1, talk: "processing", captureFor: 0 }), { type: "idle" }, { talk: "idle", captureFor: null, note: null }],
    ["idle while listening", state({ talk: "listening", captureFor: 0 }), { type: "idle" }, { talk: "idle", captureFor: null, note: null }],
    ["next", state({ index: 2, note: "missed" }), { type: "next" }, { index: 2, note: null }],
    ["back", state({ index: 0, note: "missed" }), { type: "back" }, { index: 0, note: null }],
  ])("%s", (_name, before, action, expected) => {
    expect(practiceReducer(before, action)).toEqual({ ...before, ...expected });
  });

  it("files a late result under the exercise it was dictated for, leaving the current note", () => {
    const moved = state({ index: 1, talk: "processing", captureFor: 0, note: "missed" });
    const after = practiceReducer(moved, { type: "result", result: result("hello", { error: "polish" }) });
    expect(after.slots[0].result?.rawText).toBe("hello");
    expect(after.slots[1].result).toBeNull();
    expect(after).toMatchObject({ index: 1, talk: "idle", captureFor: null, note: "missed" });
  });

  it("a result on the current exercise sets the note from its error; a blank one is missed here only", () => {
    const here = state({ index: 1, captureFor: 1, talk: "processing" });
    expect(practiceReducer(here, { type: "result", result: result("a", { error: "polish" }) }).note).toBe("polishFailed");
    expect(practiceReducer({ ...here, note: "missed" }, { type: "result", result: result("a") }).note).toBeNull();
    expect(practiceReducer(here, { type: "result", result: result("  ") })).toMatchObject({ note: "missed", talk: "idle" });
    const elsewhere = state({ index: 1, captureFor: 0, note: "polishFailed" });
    const blank = practiceReducer(elsewhere, { type: "result", result: result("") });
    expect(blank.note).toBe("polishFailed");
    expect(blank.slots[0].result).toBeNull();
  });

  it("retry, example and skip change the current slot", () => {
    const start = state({ index: 1, slots: [filled, { ...filled, example: true }, filled], note: "missed" });
    expect(practiceReducer(start, { type: "retry" }).slots[1]).toEqual({ ...filled, hidden: true, example: false });
    expect(practiceReducer(start, { type: "example", on: false }).slots[1].example).toBe(false);
    const skipped = practiceReducer(start, { type: "skip" });
    expect(skipped).toMatchObject({ index: 2, note: null });
    expect(skipped.slots[1].skipped).toBe(true);
    expect(practiceReducer({ ...start, index: 2 }, { type: "skip" }).index).toBe(2);
  });
});

describe("practice result checking", () => {
  it.each([
    [{ rawText: "raw", text: "  ", durationSeconds: 3 }, { rawText: "raw", text: "raw", durationSeconds: 3, polished: false }],
    [{ rawText: "raw", text: "Nice.", durationSeconds: -2, polished: true }, { rawText: "raw", text: "Nice.", durationSeconds: 0, polished: true }],
    [{ rawText: "raw", durationSeconds: Infinity, polished: "true" }, { rawText: "raw", text: "raw", durationSeconds: 0, polished: false }],
    [{ rawText: "raw", durationSeconds: 1, error: "polish" }, { rawText: "raw", text: "raw", durationSeconds: 1, polished: false, error: "polish" }],
  ])("%j", (payload, expected) => {
    expect(checkPracticeResult(payload)).toEqual(expected);
  });

  it.each([null, "text", { text: "only text" }, { rawText: 3 }])("ignores %j", (payload) => {
    expect(checkPracticeResult(payload)).toBeNull();
  });
});

describe("results", () => {
  it("computes the pace from 5 s of speech and the weekly saving", () => {
    const words = Array.from({ length: 15 }, () => "word").join(" ");
    expect(dictationPace([{ rawText: words, durationSeconds: 10 }])).toBe(90);
    expect(weeklySaving(90, 45, 30)).toBe(75);
    expect(weeklySaving(40, 45, 30)).toBe(0);
    expect(dictationPace([{ rawText: words, durationSeconds: 4.9 }])).toBe(0);
    expect(dictationPace([{ rawText: "四个汉字 ab", durationSeconds: 6 }])).toBe(60);
    expect(dictationPace([{ rawText: words, durationSeconds: 10 }, { rawText: "", durationSeconds: 50 }, { rawText: "x", durationSeconds: -1 }])).toBe(90);
  });

  it("shows the figures, the chart and the ratio; below 5 s only the placeholders", async () => {
    await i18n.changeLanguage("en");
    const words = Array.from({ length: 15 }, () => "word").join(" ");
    const { rerender } = render(
      <RecapStep eyebrow="Results" direction="forward" samples={[{ rawText: words, durationSeconds: 10 }]} onBack={() => {}} onNext={() => {}} />,
    );
    expect(screen.getByText("Your dictation pace was 2× the assumed typing speed.")).toBeInTheDocument();
    expect(document.querySelector(".pz-recap-figures")).toHaveTextContent("75 minutes/week");
    const speed = screen.getByRole("slider", { name: /Typing at 45 words\/min/ });
    fireEvent.change(speed, { target: { value: "40" } });
    expect(screen.getByText("Your dictation pace was 2.3× the assumed typing speed.")).toBeInTheDocument();
    const fills = [...document.querySelectorAll<HTMLElement>(".pz-recap-bar-fill")].map((e) => e.style.height);
    expect(fills[0]).toBe("85%");
    rerender(<RecapStep eyebrow="Results" direction="forward" samples={[{ rawText: words, durationSeconds: 4 }]} onBack={() => {}} onNext={() => {}} />);
    expect(screen.getByText(/There’s too little recorded speech/)).toBeInTheDocument();
    expect([...document.querySelectorAll<HTMLElement>(".pz-recap-bar-fill")].map((e) => e.style.height)).toEqual(["30%", "20%"]);
    expect(screen.queryByRole("slider")).toBeNull();
  });
});

describe("practice step with the real dictation road", () => {
  let rig: Rig;

  beforeEach(async () => {
    for (const level of ["info", "debug", "warn", "error"] as const) vi.spyOn(console, level).mockImplementation(() => {});
    useFakeClock();
    await i18n.changeLanguage("en");
    rig = await new Rig().mount();
  });
  afterEach(() => rig.dispose());

  function mount(onComplete = vi.fn(), onBack = vi.fn()) {
    const view = render(
      <DictationContext.Provider value={rig.controller}>
        <PracticeStep direction="forward" triggerKey="keyboardWin" triggerLabel="Right Ctrl" onBack={onBack} onComplete={onComplete} />
      </DictationContext.Provider>,
    );
    return { ...view, onComplete, onBack };
  }
  const primary = () => document.querySelector<HTMLButtonElement>(".pz-ob-btn--primary")!;

  it("switches the scope on while mounted: a hold records in the exercise's scene, none after unmount", async () => {
    const { unmount } = mount();
    await settle();
    expect(rig.args("set_onboarding_practice")).toEqual([{ active: true }]);
    expect(screen.getByText("Hold right Ctrl and say:")).toBeInTheDocument();
    await act(() => rig.dictate(1000));
    expect(rig.args("start_vad_recording")).toEqual([{ sceneId: "s1", practiceScene: "chat", session: 1 }]);
    expect(document.querySelector(".pz-practice-card")).toHaveTextContent("Pelzan wrote");
    expect(document.querySelector(".pz-practice-card")).toHaveTextContent("Hello, world.");
    unmount();
    await settle();
    expect(rig.args("set_onboarding_practice")).toEqual([{ active: true }, { active: false }]);
    await act(() => rig.dictate(1000));
    expect(rig.args("start_vad_recording")[1]).toEqual({ sceneId: "s1", practiceScene: null, session: 2 });
  });

  it("keeps Continue disabled until a result or the example; Try again hides a result that still counts", async () => {
    const { onComplete } = mount();
    await settle();
    expect(primary()).toBeDisabled();
    fireEvent.click(screen.getByRole("button", { name: "Can’t speak right now? Show an example" }));
    expect(screen.getByText("Example — not your recording")).toBeInTheDocument();
    expect(primary()).toBeEnabled();
    fireEvent.click(primary());
    await settle();
    expect(screen.getByRole("heading", { name: "Write an email out loud" })).toHaveFocus();
    expect(screen.getByText("You can also tap Right Ctrl to start and tap it again when you’re done.")).toBeInTheDocument();
    await act(() => rig.dictate(1000));
    expect(rig.args("start_vad_recording")[0].practiceScene).toBe("email");
    expect(primary()).toBeEnabled();
    fireEvent.click(screen.getByRole("button", { name: "Try again" }));
    expect(primary()).toBeDisabled();
    expect(document.querySelector(".pz-practice-card")).not.toHaveTextContent("Hello, world.");
    fireEvent.click(screen.getByRole("button", { name: "Skip this one" }));
    fireEvent.click(screen.getByRole("button", { name: "Skip this one" }));
    expect(onComplete).toHaveBeenCalledWith([{ rawText: "hello world", durationSeconds: 1.6 }]);
  });

  it("shows the missed note when a dictation gives nothing; skipping all three hands over no samples", async () => {
    rig.stopResult = { text: "", failure: null, finalMs: 100 };
    const { onComplete, onBack } = mount();
    await settle();
    await act(() => rig.dictate(1000));
    expect(screen.getByText("Didn’t catch anything. Hold right Ctrl and try again.")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "Back" }));
    expect(onBack).toHaveBeenCalledTimes(1);
    for (let i = 0; i < 3; i++) fireEvent.click(screen.getByRole("button", { name: "Skip this one" }));
    expect(onComplete).toHaveBeenCalledWith([]);
  });

  it("reads the Chinese tables", async () => {
    await i18n.changeLanguage("zh");
    mount();
    await settle();
    expect(screen.getByText("练习 1 / 3")).toBeInTheDocument();
    expect(screen.getByText("按住右侧 Ctrl，说：")).toBeInTheDocument();
    expect(screen.getByRole("heading", { name: "说错了，直接改口" })).not.toHaveFocus();
  });
});
