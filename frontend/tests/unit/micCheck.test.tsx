import { act, fireEvent, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { i18n } from "../../src/i18n";
import { meterBars, meterValue } from "../../src/main/onboarding/MicLevelMeter";
import { judgeLevel, meterFraction } from "../../src/main/onboarding/micLevelTest";
import { MicrophoneStep } from "../../src/main/onboarding/MicrophoneStep";
import { FakeNative } from "../support/fakeNative";
import { stubProperty } from "../support/stubs";
import { useFakeClock } from "./timers";

async function settle(ms = 0): Promise<void> {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

function setHidden(hidden: boolean): void {
  stubProperty(document, "visibilityState", { get: () => (hidden ? "hidden" : "visible") });
}

let native: FakeNative;

beforeEach(async () => {
  for (const level of ["info", "debug", "warn", "error"] as const) vi.spyOn(console, level).mockImplementation(() => {});
  useFakeClock();
  setHidden(false);
  await i18n.changeLanguage("en");
  native = new FakeNative().install().on("log_from_frontend", null).on("stop_mic_level_test", null);
});

function mount() {
  const onBack = vi.fn();
  const onContinue = vi.fn();
  render(<MicrophoneStep eyebrow="Microphone" direction="forward" onBack={onBack} onContinue={onContinue} />);
  return { onBack, onContinue };
}

const level = (testId: number, rmsDb: number, peak = 0.1) =>
  native.deliver("mic-level-test", { testId, rms: Math.pow(10, rmsDb / 20), peak, rmsDb });
const meter = () => screen.getByRole("meter");
const status = () => document.querySelector(".pz-mic-status")!.textContent;
const primary = () => document.querySelector(".pz-ob-btn--primary")!.textContent;

describe("microphone check", () => {
  it("Back while the start is held runs the stop after the start, then leaves; later levels are not shown", async () => {
    const start = native.deferred("start_mic_level_test");
    const { onBack } = mount();
    await settle();
    expect(start.waiting).toBe(1);
    fireEvent.click(screen.getByRole("button", { name: "Back" }));
    await settle();
    expect(native.callsOf("stop_mic_level_test")).toEqual([]);
    expect(onBack).not.toHaveBeenCalled();
    start.resolve({ testId: 5, device: "USB Mic", fellBack: false, maxSecs: 20 });
    await settle();
    const order = native.commandNames().filter((c) => c.includes("mic_level_test"));
    expect(order).toEqual(["start_mic_level_test", "stop_mic_level_test"]);
    expect(onBack).toHaveBeenCalledTimes(1);
    level(5, -10);
    await settle();
    expect(meter()).toHaveAttribute("aria-valuenow", "-60");
    expect(document.querySelectorAll('.pz-mic-meter-bar[data-lit="true"]')).toHaveLength(0);
  });

  it("judges the best level: −55 dBFS is quiet, one clipping peak stays for the run", async () => {
    native.on("start_mic_level_test", { testId: 1, device: "USB Mic", fellBack: true, maxSecs: 20 });
    mount();
    await settle();
    expect(screen.getByText("USB Mic")).toBeInTheDocument();
    expect(screen.getByText("Your chosen mic is not connected, so dictation uses USB Mic for now.")).toBeInTheDocument();
    expect(status()).toBe("The meter will move as you speak.");
    level(1, -55);
    await settle();
    expect(status()).toBe("A bit quiet. Move closer or raise the input volume.");
    expect(primary()).toBe("Continue");
    level(1, -20, 0.99);
    level(1, -30, 0.2);
    await settle();
    expect(status()).toBe("The input is too loud. Lower the input volume or move back a little.");
    expect(primary()).toBe("Continue anyway");
    expect(meter()).toHaveAttribute("aria-valuenow", "-30");
    expect(meter()).toHaveAttribute("aria-valuetext", "-30 dBFS");
  });

  it("ignores events of another test and keeps the verdict after the time limit", async () => {
    native.on("start_mic_level_test", { testId: 7, device: "", fellBack: false, maxSecs: 20 });
    mount();
    await settle();
    expect(screen.getByText("Microphone used for dictation")).toBeInTheDocument();
    level(6, -10);
    native.deliver("mic-level-test-ended", { testId: 6, reason: "error" });
    await settle();
    expect(status()).toBe("The meter will move as you speak.");
    level(7, -20);
    native.deliver("mic-level-test-ended", { testId: 7, reason: "timeout" });
    await settle();
    expect(status()).toBe("Your input level looks good.");
    expect(screen.getByRole("button", { name: "Test again" })).toBeInTheDocument();
    expect(native.callsOf("stop_mic_level_test")).toEqual([]);
  });

  it("shows the silent hint after 6 s, the paused text when the page is hidden, and restarts on Test again", async () => {
    let id = 0;
    native.on("start_mic_level_test", () => ({ testId: ++id, device: "Mic", fellBack: false, maxSecs: 20 }));
    mount();
    await settle();
    await settle(5999);
    expect(status()).toBe("The meter will move as you speak.");
    await settle(1);
    expect(status()).toBe("No sound yet. Check the mute switch and input volume.");
    setHidden(true);
    document.dispatchEvent(new Event("visibilitychange"));
    await settle();
    expect(status()).toBe("The test is paused. Try again when you’re ready.");
    expect(native.callsOf("stop_mic_level_test")).toHaveLength(1);
    setHidden(false);
    fireEvent.click(screen.getByRole("button", { name: "Test again" }));
    await settle();
    expect(native.callsOf("start_mic_level_test")).toHaveLength(2);
    level(2, -12);
    await settle();
    expect(status()).toBe("Your input level looks good.");
  });

  it("shows the error as an alert when the microphone cannot be opened", async () => {
    native.fail("start_mic_level_test", "RECORDER_MIC_BUSY");
    const { onContinue } = mount();
    await settle();
    expect(screen.getByRole("alert")).toHaveTextContent("Could not open the microphone.");
    fireEvent.click(screen.getByRole("button", { name: "Continue anyway" }));
    await settle();
    expect(onContinue).toHaveBeenCalledTimes(1);
    expect(native.callsOf("stop_mic_level_test")).toEqual([]);
  });
});

describe("level helpers", () => {
  it.each([
    [1, -3, "clipping"],
    [0.5, -55.1, "silent"],
    [0.5, -55, "quiet"],
    [0.5, -38.1, "quiet"],
    [0.5, -38, "good"],
  ])("peak %f at %f dB is %s", (peak, db, quality) => {
    expect(judgeLevel(peak, db)).toBe(quality);
  });

  it("maps decibels to the meter", () => {
    expect([-90, -60, -30, 0, 6, NaN, Infinity].map(meterFraction)).toEqual([0, 0, 0.5, 1, 1, 0, 0]);
    expect(meterValue(-12.4, true)).toBe(-12);
    expect(meterValue(-12.4, false)).toBe(-60);
  });

  it.each([
    [-60, 0.1, 0, []],
    [-30, 0.1, 16, []],
    [-1, 0.1, 31, [29, 30]],
  ])("at %f dB lights the bars and colours the last three", (db, peak, lit, warn) => {
    const bars = meterBars(db, peak, true);
    expect(bars.filter((b) => b.lit)).toHaveLength(lit);
    expect(bars.flatMap((b, i) => (b.tone === "warn" ? [i] : []))).toEqual(warn);
    expect(bars.filter((b) => b.tone === "error")).toHaveLength(0);
  });

  it("a clipping peak colours every lit bar as an error; heights follow the positions", () => {
    const bars = meterBars(-1, 0.99, true);
    expect(bars.filter((b) => b.tone === "error")).toHaveLength(31);
    expect(bars.slice(0, 7).map((b) => b.height)).toEqual([80, 100, 62, 80, 62, 100, 80]);
    expect(bars[31]).toEqual({ lit: false, height: 18, tone: null });
    expect(meterBars(-1, 0.99, false).some((b) => b.lit)).toBe(false);
  });
});
