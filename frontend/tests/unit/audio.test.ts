import { beforeEach, describe, expect, it, vi } from "vitest";
import * as audio from "../../src/main/services/audio";
import { FakeNative } from "../support/fakeNative";
import { stubProperty } from "../support/stubs";

function stubMedia(devices: Partial<MediaDeviceInfo>[], getUserMedia = vi.fn()) {
  stubProperty(navigator, "mediaDevices", {
    value: { enumerateDevices: vi.fn(async () => devices), getUserMedia },
  });
}

beforeEach(() => {
  for (const level of ["info", "warn", "error"] as const) vi.spyOn(console, level).mockImplementation(() => {});
});

describe("microphone permission", () => {
  it("shares one webview request and one claim between callers asking at once", async () => {
    const stop = vi.fn();
    let resolveStream: (s: unknown) => void = () => {};
    const getUserMedia = vi.fn(() => new Promise((r) => (resolveStream = r)));
    stubMedia([], getUserMedia);
    const native = new FakeNative().install().on("claim_web_mic", "t1").on("release_web_mic", null);
    const a = audio.requestMicPermission();
    const b = audio.requestMicPermission();
    await vi.waitFor(() => expect(getUserMedia).toHaveBeenCalled());
    resolveStream({ getTracks: () => [{ stop }] });
    expect(await a).toBe(true);
    expect(await b).toBe(true);
    expect(getUserMedia).toHaveBeenCalledTimes(1);
    expect(stop).toHaveBeenCalledTimes(1);
    expect(native.calls).toEqual([
      { cmd: "claim_web_mic", args: {} },
      { cmd: "release_web_mic", args: { token: "t1" } },
    ]);
  });

  it("answers false when the webview refuses, releasing the claim all the same", async () => {
    stubMedia([], vi.fn(async () => Promise.reject(new DOMException("denied", "NotAllowedError"))));
    const native = new FakeNative().install().on("claim_web_mic", "t2").on("release_web_mic", null).on("log_from_frontend", null);
    expect(await audio.requestMicPermission()).toBe(false);
    expect(native.commandNames()).toContain("release_web_mic");
  });
});

describe("input devices", () => {
  const listed = [
    { kind: "audioinput", deviceId: "a1", label: "USB Audio" },
    { kind: "audioinput", deviceId: "a2", label: "USB Headset" },
    { kind: "audioinput", deviceId: "a3", label: "Stereo MIX (Realtek)" },
    { kind: "audioinput", deviceId: "a4", label: "CABLE Output (VB-Audio Virtual Cable)" },
    { kind: "audioinput", deviceId: "abcdefghijk", label: "" },
    { kind: "audiooutput", deviceId: "o1", label: "Speakers" },
  ] as Partial<MediaDeviceInfo>[];

  it("leaves out loopback and virtual devices and names unlabelled ones", async () => {
    stubMedia(listed);
    const devices = await audio.listWebviewInputs();
    expect(devices.map((d) => d.label)).toEqual(["USB Audio", "USB Headset", "麦克风 abcdefgh"]);
  });

  it("matches a native name exactly, else by one partial match", () => {
    const devices = [
      { deviceId: "a1", label: "USB Audio", kind: "audioinput" as const },
      { deviceId: "a2", label: "USB Headset", kind: "audioinput" as const },
    ];
    expect(audio.matchDevice("usb", devices)).toBe("");
    expect(audio.matchDevice("  usb audio ", devices)).toBe("a1");
    expect(audio.matchDevice("headset", devices)).toBe("a2");
    expect(audio.matchDevice("", devices)).toBe("");
  });
});

describe("capture and accessibility commands", () => {
  it("starts a capture with the current session and reports failures as false", async () => {
    const native = new FakeNative().install().on("start_vad_recording", null).on("log_from_frontend", null);
    audio.setSession(12);
    expect(await audio.startCapture("default", "practice-1")).toBe(true);
    native.fail("start_vad_recording", "RECORDER_MIC_BUSY");
    expect(await audio.startCapture("default")).toBe(false);
    expect(native.callsOf("start_vad_recording").map((c) => c.args)).toEqual([
      { sceneId: "default", practiceScene: "practice-1", session: 12 },
      { sceneId: "default", practiceScene: null, session: 12 },
    ]);
  });

  it("lets a stop error through", async () => {
    new FakeNative().install().fail("stop_vad_recording", "CAPTURE_TIMEOUT");
    await expect(audio.stopCapture()).rejects.toBe("CAPTURE_TIMEOUT");
  });

  it("counts a failing accessibility check as granted and a failing request as refused", async () => {
    new FakeNative()
      .install()
      .fail("check_accessibility_permission", "x")
      .fail("request_accessibility_permission", "x")
      .fail("hide_accessibility_drag_guide", "x")
      .fail("preinit_audio_capture", "x")
      .on("log_from_frontend", null);
    expect(await audio.checkAccessibility()).toBe(true);
    expect(await audio.requestAccessibility()).toBe(false);
    await expect(audio.hideDragGuide()).resolves.toBeUndefined();
    expect(await audio.prepareCapture()).toBe(false);
  });

  it("answers prompt when the permission cannot be queried", async () => {
    stubProperty(navigator, "permissions", { value: { query: vi.fn(async () => ({ state: "denied" })) } });
    expect(await audio.queryMicPermission()).toBe("denied");
    stubProperty(navigator, "permissions", { value: undefined });
    expect(await audio.queryMicPermission()).toBe("prompt");
  });
});
