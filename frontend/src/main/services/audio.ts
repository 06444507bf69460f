/**
 * Microphone, capture and permission helpers of the main window: the webview's microphone
 * permission, its input devices and the mapping of a native device name to one of them, the
 * commands that start, stop and prepare a dictation capture, and the accessibility commands.
 * Nothing here throws except stopCapture, whose error the dictation controller handles.
 */
import { invoke } from "../../bridge/core";
import { claimWebMic, type ReleaseMic } from "../../i18n/bridge";
import { createLogger, errorText } from "../../shared/logger";

const audioLog = createLogger("Audio");
const permissionLog = createLogger("Permissions");

export type MicPermissionState = "granted" | "denied" | "prompt";

export interface WebviewInputDevice {
  deviceId: string;
  label: string;
  kind: "audioinput";
}

/** Labels (lower case, substring) of loopback and virtual devices, which are never offered. */
export const LOOPBACK_DEVICE_MARKERS = [
  "立体声混音",
  "stereo mix",
  "混音",
  "通信",
  "communication",
  "虚拟",
  "virtual",
  "cable output",
  "vb-audio",
] as const;

export async function queryMicPermission(): Promise<MicPermissionState> {
  try {
    const status = await navigator.permissions.query({ name: "microphone" as PermissionName });
    const state = status.state;
    return state === "granted" || state === "denied" ? state : "prompt";
  } catch {
    return "prompt";
  }
}

let pendingRequest: Promise<boolean> | null = null;

/** Asks the webview for the microphone; callers asking at the same time share one request. */
export function requestMicPermission(): Promise<boolean> {
  if (pendingRequest) return pendingRequest;
  const request = (async () => {
    let release: ReleaseMic | undefined;
    try {
      release = await claimWebMic();
      const stream = await navigator.mediaDevices.getUserMedia({ audio: true });
      for (const track of stream.getTracks()) track.stop();
      return true;
    } catch (error) {
      permissionLog.warn(`Microphone permission denied: ${errorText(error)}`);
      return false;
    } finally {
      if (release) await release();
    }
  })();
  pendingRequest = request;
  const clear = () => {
    if (pendingRequest === request) pendingRequest = null;
  };
  request.then(clear, clear);
  return request;
}

export function isLoopbackDevice(label: string): boolean {
  const lower = label.toLowerCase();
  return LOOPBACK_DEVICE_MARKERS.some((marker) => lower.includes(marker));
}

/** The webview's audio inputs, without loopback and virtual devices. */
export async function listWebviewInputs(): Promise<WebviewInputDevice[]> {
  try {
    const devices = await navigator.mediaDevices.enumerateDevices();
    return devices
      .filter((d) => d.kind === "audioinput" && !isLoopbackDevice(d.label ?? ""))
      .map((d) => ({
        deviceId: d.deviceId,
        label: d.label ? d.label : `麦克风 ${d.deviceId.slice(0, 8)}`,
        kind: "audioinput" as const,
      }));
  } catch (error) {
    audioLog.error(`Failed to enumerate devices: ${errorText(error)}`);
    return [];
  }
}

/** The webview device id for a native microphone name, or "" when none matches unambiguously. */
export function matchDevice(name: string | null | undefined, devices: readonly WebviewInputDevice[]): string {
  const wanted = (name ?? "").trim().toLowerCase();
  if (wanted === "") return "";
  const exact = devices.find((d) => d.label.trim().toLowerCase() === wanted);
  if (exact) return exact.deviceId;
  const partial = devices.filter((d) => d.label.toLowerCase().includes(wanted));
  return partial.length === 1 ? partial[0].deviceId : "";
}

let currentSession: number | null = null;

/** Remembers the dictation session the next capture start belongs to. */
export function setSession(session: number | null): void {
  currentSession = session;
}

export function currentCaptureSession(): number | null {
  return currentSession;
}

export async function startCapture(sceneId: string, practiceScene?: string | null): Promise<boolean> {
  const entered = performance.now();
  console.info(`[TIMING] startCapture entered at ${entered.toFixed(1)} ms`);
  try {
    const before = performance.now();
    console.info(`[TIMING] startCapture calling start_vad_recording after ${(before - entered).toFixed(1)} ms`);
    await invoke("start_vad_recording", { sceneId, practiceScene: practiceScene ?? null, session: currentSession });
    const after = performance.now();
    console.info(
      `[TIMING] start_vad_recording answered after ${(after - entered).toFixed(1)} ms (command ${(after - before).toFixed(1)} ms)`,
    );
    return true;
  } catch (error) {
    audioLog.error(`Failed to start VAD recording: ${errorText(error)}`);
    return false;
  }
}

export function stopCapture<T = unknown>(): Promise<T> {
  return invoke<T>("stop_vad_recording");
}

export async function prepareCapture(): Promise<boolean> {
  try {
    await invoke("preinit_audio_capture");
    audioLog.info("Audio capture pre-initialized successfully");
    return true;
  } catch (error) {
    audioLog.error(`Failed to pre-initialize audio capture: ${errorText(error)}`);
    return false;
  }
}

export async function checkAccessibility(): Promise<boolean> {
  try {
    return (await invoke<boolean>("check_accessibility_permission")) === true;
  } catch (error) {
    permissionLog.warn(`checkAccessibilityPermission failed: ${errorText(error)}`);
    return true;
  }
}

export async function requestAccessibility(): Promise<boolean> {
  try {
    return (await invoke<boolean>("request_accessibility_permission")) === true;
  } catch (error) {
    permissionLog.warn(`requestAccessibilityPermission failed: ${errorText(error)}`);
    return false;
  }
}

export async function hideDragGuide(): Promise<void> {
  try {
    await invoke("hide_accessibility_drag_guide");
  } catch (error) {
    permissionLog.warn(`hideAccessibilityDragGuide failed: ${errorText(error)}`);
  }
}
