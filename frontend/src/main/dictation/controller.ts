/**
 * The dictation controller of the main window's page. It runs one dictation from the trigger until
 * the text is delivered and stored: it owns no audio and no recognition, it calls the native
 * commands in a fixed order, follows their events, steers the floating panel and keeps the
 * per-dictation bookkeeping (session numbers, the polish wait, the history audio ticket, recovery
 * drafts). It lives as long as the page; the main window is hidden, never closed, so it keeps
 * working while the window sits in the tray.
 *
 * Everything runs on the page's one script thread and interleaves at every wait, so every
 * asynchronous step re-checks that its session is still the current, live one before it touches
 * the panel, the target application or the history.
 */
import { invoke } from "../../bridge/core";
import { emitTo } from "../../bridge/event";
import { compactSegments, renderSegments, type Segment } from "../../shared/blanks";
import { polishStreamCancel, polishWithBlanks } from "../../shared/commands";
import { accountAction, isLlmUnconfigured, isPasteNotTaken, POLISH_CANCELLED } from "../../shared/errors";
import { createLogger, errorText } from "../../shared/logger";
import { readVoiceModes, spellingInstruction, VOICE_MODES_CHANGED_EVENT, type VoiceModes } from "../../shared/voiceModes";
import type { ToastInput } from "../components";
import { Subscriptions } from "../listeners";
import { currentCaptureSession, prepareCapture, setSession, startCapture, stopCapture } from "../services/audio";
import type { LoadedConfig, SceneEntry } from "../services/config";
import { addHistoryRecord, attachAudio, fetchAudioTicket, HISTORY_UPDATED_EVENT, type HistoryRecord } from "../services/history";
import { recordSpeedSample, refreshLlmStats } from "../services/performance";
import { currentDesktopSession, swayHold } from "../desktopSession";
import type { HoldHooks } from "./holdGesture";
import { SessionLedger } from "./ledger";
import { findPickOffer, PICK_AUTO_DISMISS_MS } from "./pickOffer";
import { startPolishWait } from "./polishWait";
import {
  activeModelKey,
  activeModelName,
  countWords,
  findScene,
  hasLlmProfile,
  holdSceneId,
  llmModelId,
  memorySizes,
  modelDisplayName,
  sceneLabel,
  scenePrompt,
} from "./rules";

const log = createLogger("Dictation");

export const FLOAT_PANEL = "float-panel";
export const MAIN_WINDOW = "main";
export const DEFAULT_MAX_RECORDING_SECS = 180;
const MAX_TIMER_MS = 2_147_483_647;
/** How long the capsule tells that a press was too short for the desktop to tell from a chord. */
const UNHELD_NOTICE_MS = 4_500;
export const START_FAILED_TEXT = "启动录音失败";

/** A dictation text that could not be delivered, shown with a copy button on the main page. */
export interface RecoveryDraft {
  id: number;
  text: string;
  warning?: "notInserted";
}

export interface MemoryDialogInfo {
  name: string;
  required: string;
  available: string;
}

/** What the controller needs from the page around it. */
export interface DictationHost {
  config(): LoadedConfig | null;
  isDownloading(modelKey: string): boolean;
  toast(toast: ToastInput): void;
  t(key: string, options?: Record<string, unknown>): string;
  /** The interface language (for the polish prompt's preset token). */
  language(): string;
  /**
   * Tells that the active model is missing (its display name, else its key; empty when no model
   * was ever configured): the host offers the built-in model's download, or a reinstall when
   * nothing can be downloaded.
   */
  openModelMissing(modelName: string): void;
  openMemoryDialog(info: MemoryDialogInfo): void;
  addRecoveryDraft(draft: RecoveryDraft): void;
  ensureBuiltInModel(announce: boolean): void;
  /** A dictation was stored; the page puts it at the head of its history list. */
  onHistoryRecord(record: HistoryRecord): void;
}

/** The answer of `stop_vad_recording`. Device and route are read when the native side reports them. */
export interface RecordingStopResult {
  text?: string | null;
  failure?: string | null;
  finalMs?: number | null;
  /** The history tap's recording of this dictation, filed by the stop itself. */
  audioTicket?: number | null;
  device?: string | null;
  route?: string | null;
}

interface BlanksPolishResult {
  success?: boolean;
  text?: string | null;
  segments?: unknown;
  error?: string | null;
}

interface AuthStatus {
  loggedIn?: boolean;
}

type Intent = "start" | "stop";

interface PolishHandle {
  session: number;
  useOriginal(): void;
  cancel(): void;
}

/**
 * A dictation between its recognition and its stored history row. A new dictation that starts
 * meanwhile supersedes it: it then finishes without polish (its recognised text delivered and
 * stored, as after a failed polish) and leaves the panel to the new one.
 */
interface Finishing {
  session: number;
  superseded: boolean;
}

/** The device a recognition sample is filed under: the one the stop result names, else this machine's CPU. */
export function recognitionDevice(result: RecordingStopResult | null | undefined): string {
  if (typeof result?.device === "string" && result.device.trim() !== "") return result.device;
  if (result?.route === "cloud") return "cloud";
  return "CPU";
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/** The controller's handle on the native recording. */
class RecordingHook {
  status: "idle" | "recording" = "idle";
  generation = 0;
  stoppingGeneration: number | null = null;
  audioTicket: number | null = null;
  error: string | null = null;

  constructor(private readonly owner: DictationController) {}

  /** `asked` is the native start already asked for (a press while the last dictation stopped). */
  async start(sceneId: string, practiceScene: string | null, asked?: Promise<boolean>): Promise<boolean> {
    const started = await (asked ?? startCapture(sceneId, practiceScene));
    if (!started) {
      this.error = START_FAILED_TEXT;
      this.owner.recorderError(START_FAILED_TEXT);
      return false;
    }
    this.generation += 1;
    this.setStatus("recording");
    const session = currentCaptureSession();
    if (session !== null && this.owner.interruptedSession === session) void this.stop();
    return true;
  }

  async stop(): Promise<void> {
    if (this.status !== "recording") {
      log.warn("stop() called while not recording, ignoring");
      return;
    }
    if (this.stoppingGeneration === this.generation) {
      log.warn("stop() already in progress, ignoring");
      return;
    }
    const generation = this.generation;
    this.stoppingGeneration = generation;
    this.audioTicket = null;
    try {
      let result: RecordingStopResult;
      try {
        result = (await stopCapture<RecordingStopResult>()) ?? {};
      } catch (error) {
        if (this.generation !== generation) return;
        this.error = errorText(error);
        this.owner.recorderError(this.error);
        this.setStatus("idle");
        return;
      }
      if (this.generation !== generation) {
        log.info("The recording was cancelled while it was stopping; its result is dropped");
        return;
      }
      // The stop names its own recording; the ticket asked for after it could already be the
      // next dictation's when that one started meanwhile.
      const ticket = typeof result.audioTicket === "number" ? result.audioTicket : await fetchAudioTicket();
      if (this.generation !== generation) {
        log.info("The recording was cancelled while it was stopping; its result is dropped");
        return;
      }
      this.audioTicket = ticket;
      this.setStatus("idle");
      void this.owner.runWorkflow(result);
    } finally {
      if (this.stoppingGeneration === generation) this.stoppingGeneration = null;
    }
  }

  cancel(): void {
    this.generation += 1;
    this.audioTicket = null;
    this.error = null;
    this.setStatus("idle");
  }

  takeAudioTicket(): number | null {
    const ticket = this.audioTicket;
    this.audioTicket = null;
    return ticket;
  }

  private setStatus(status: "idle" | "recording"): void {
    const changed = this.status !== status;
    this.status = status;
    if (changed) this.owner.recordingStateChanged();
  }
}

export class DictationController {
  private readonly ledger = new SessionLedger();
  private readonly hook = new RecordingHook(this);
  private readonly subscriptions = new Subscriptions(log);
  private readonly panelCalls = new Set<Promise<unknown>>();
  private currentSession: number | null = null;
  private inFlight = false;
  /**
   * Stops owed or under way (a released hold's, the time limit's). A press meanwhile asks for the
   * microphone at once and goes on with its start once they are through.
   */
  private readonly stops = new Set<Promise<unknown>>();
  /** Counts the capsule's notices of a press too short to tell from a chord (the last one hides it). */
  private unheldNotices = 0;
  private currentScene: SceneEntry | null = null;
  private practice = false;
  private practiceScene: string | null = null;
  private workflowMarker: number | null = null;
  /** @internal read by the recording hook */
  interruptedSession: number | null = null;
  private pendingDurationSecs = 0;
  private recordingDurationSecs = 0;
  private polish: PolishHandle | null = null;
  private finishing: Finishing | null = null;
  /** Settles when the last dictation's delivery and history row are done: deliveries keep their order. */
  private lastDelivery: Promise<void> = Promise.resolve();
  private voiceModes: VoiceModes = readVoiceModes();
  private maxTimer: ReturnType<typeof setTimeout> | undefined;
  private maxTimerMs: number | null = null;
  private mounted = false;

  constructor(private readonly host: DictationHost) {}

  // ---- life ----

  mount(): void {
    if (this.mounted) return;
    this.mounted = true;
    const s = this.subscriptions;
    s.listen<{ pendingDurationSecs?: number; recordingDurationSecs?: number } | null>(
      "streaming-recording-stopped",
      ({ payload }) => {
        this.pendingDurationSecs = finiteOr0(payload?.pendingDurationSecs);
        this.recordingDurationSecs = finiteOr0(payload?.recordingDurationSecs);
      },
    );
    s.listen<{ error?: string; session?: number } | null>("streaming-error", ({ payload }) => this.onStreamingError(payload));
    s.listen("recording-cancelled", () => {
      this.ledger.cancel();
      this.hook.cancel();
      this.inFlight = false;
    });
    s.listen("esc-cancel-triggered", () => this.onEscape());
    s.listen<{ started?: boolean } | null>("keyhook:unheld", ({ payload }) => this.onUnheld(payload?.started === true));
    s.listen<unknown>("pelzan-capture-interrupted", ({ payload }) => this.onCaptureInterrupted(payload));
    s.listen<{ modelId?: string; error?: string } | null>("asr-model-load-failed", ({ payload }) => {
      const error = String(payload?.error ?? "");
      if (!error.includes("MEMORY_INSUFFICIENT")) return;
      const failedId = String(payload?.modelId ?? "");
      const config = this.host.config();
      const model = config?.models.find((m) => typeof m.id === "string" && m.id !== "" && failedId.includes(m.id));
      const name = model ? modelDisplayName(config, model.id as string) : failedId;
      this.openMemoryDialog(error, name);
    });
    s.listen<{ text?: string } | null>("transcription-result", ({ payload }) =>
      log.debug(`transcription-result: ${String(payload?.text ?? "").length} chars`),
    );
    s.listen<unknown>("transcription-error", ({ payload }) => log.warn(`transcription-error: ${errorText(payload)}`));
    s.listen<unknown>("pelzan-use-original", ({ payload }) => {
      const handle = this.polish;
      if (handle && handle.session === payload && this.ledger.isLive(payload)) handle.useOriginal();
    });
    s.onWindow(VOICE_MODES_CHANGED_EVENT, () => (this.voiceModes = readVoiceModes()));
    s.onWindow("storage", () => (this.voiceModes = readVoiceModes()));
    s.onClose(() => {
      clearTimeout(this.maxTimer);
      this.maxTimerMs = null;
    });
  }

  dispose(): void {
    this.mounted = false;
    this.subscriptions.close();
  }

  get alive(): boolean {
    return this.mounted;
  }

  /** The page (re)loaded the configuration: capture is prepared so that the next start is fast. */
  configLoaded(): void {
    void prepareCapture().then((ok) =>
      ok
        ? log.info("Audio capture pre-initialized, first recording will be faster")
        : log.warn("Audio capture pre-initialization failed, first recording may have latency"),
    );
    this.configChanged();
  }

  /** The configuration changed (loaded, edited or saved): the time limit follows it. */
  configChanged(): void {
    this.armMaxTimer(false);
  }

  /**
   * The onboarding's practice scope: the scene a practice dictation runs in, or null when off.
   * Switching it on or off also tells the native side (`set_onboarding_practice`), which then
   * turns the floating panel's show and hide into the onboarding's voice events; a change of scene
   * while on sends nothing. Answers that call, so that the caller can report its failure.
   */
  setPracticeMode(scene: string | null): Promise<void> {
    const wasActive = this.practiceScene !== null;
    this.practiceScene = scene;
    const active = scene !== null;
    if (active === wasActive) return Promise.resolve();
    return invoke("set_onboarding_practice", { active }).then(() => undefined);
  }

  /** The scene of the practice scope, or null when it is off. */
  get practiceModeScene(): string | null {
    return this.practiceScene;
  }

  isRecordingNow(): boolean {
    return this.hook.status === "recording";
  }

  /** True for the current, live session while it records. */
  owns(session: number): boolean {
    return session === this.currentSession && this.ledger.isLive(session) && this.hook.status === "recording";
  }

  isBusy(): boolean {
    return this.hook.status === "recording" || this.inFlight;
  }

  get session(): number | null {
    return this.currentSession;
  }

  // ---- the sign-in gate ----

  /**
   * Whether a trigger may record. On-device recognition works without an account, so a signed-out
   * user dictates too; being signed out matters only where the cloud is needed (no local model:
   * the model-not-downloaded dialog of the start; cloud polishing and the cloud features, which the
   * native side refuses on its own).
   */
  async allow(): Promise<boolean> {
    let status: AuthStatus | null = null;
    try {
      status = await invoke<AuthStatus>("pelzan_auth_status");
    } catch (error) {
      log.warn(`[GATE] account status unavailable: ${errorText(error)}`);
    }
    if (accountAction(status) !== "record") log.info("[GATE] signed out: recording with on-device recognition");
    return true;
  }

  private async signedIn(): Promise<boolean> {
    try {
      return accountAction(await invoke<AuthStatus>("pelzan_auth_status")) === "record";
    } catch {
      return false;
    }
  }

  // ---- start and stop ----

  async handleShortcut(
    sceneId: string,
    practiceScene: string | null,
    intent: Intent,
    source: string,
    gatePassed: boolean,
  ): Promise<number | null> {
    return intent === "start"
      ? this.start(sceneId, practiceScene, source, gatePassed)
      : this.stop();
  }

  private async start(sceneId: string, practiceScene: string | null, source: string, gatePassed: boolean): Promise<number | null> {
    const early = this.stops.size > 0 ? this.askDuringStop(sceneId, practiceScene) : null;
    if (early) await this.stopsDone();
    if (this.inFlight) {
      log.info("[HANDLE_SHORTCUT] Shortcut already processing, ignoring duplicate");
      if (early) this.letGoOf(early);
      return null;
    }
    this.inFlight = true;
    let session: number | null = null;
    let recording = false;
    let handedOn = false;
    try {
      const config = this.host.config();
      const scene = findScene(config, sceneId);
      if (!scene) {
        log.warn(`Scene not found: ${sceneId}`);
        return null;
      }
      const key = activeModelKey(config);
      if (key !== "" && this.host.isDownloading(key)) {
        this.host.toast({ type: "info", title: this.host.t("toast.modelDownloading", { name: activeModelName(config) }) });
        return null;
      }
      this.currentScene = scene;
      if (this.hook.status === "recording") return null;

      if (!gatePassed && !(await this.allow())) return null;
      if (practiceScene !== null && this.practiceScene === null) return null;

      this.practice = practiceScene !== null;
      this.supersedeFinishing();

      session = early ? early.session : this.ledger.begin();
      this.currentSession = session;
      if (!this.practice) this.emitToPanel("pelzan-edit", { active: false });
      if (!this.ledger.isLive(session)) return null;

      this.emitToPanel("pelzan-voice-mode", { kind: "dictate", handsFree: false });
      if (this.practice) {
        this.emitToMain("onboarding-voice-state", { status: "recording" });
      } else {
        this.showPanel({
          status: "recording",
          sceneName: sceneLabel(scene, this.host.t),
          segmentTranscribe: config?.segmentTranscribe !== false,
          session,
        });
      }
      this.pendingDurationSecs = 0;
      this.recordingDurationSecs = 0;

      let exists = false;
      try {
        exists = (await invoke<boolean>("check_model_exists_cmd", { modelId: key })) === true;
      } catch (error) {
        log.warn(`checkModelExists failed: ${errorText(error)}`);
      }
      if (!this.ledger.isLive(session)) return null;
      if (!exists) {
        if (await this.signedIn()) {
          log.info(`Local model ${key || "(none)"} is missing; cloud recognition covers the cold start`);
          this.host.ensureBuiltInModel(false);
        } else {
          this.hidePanel("model-not-found");
          this.host.openModelMissing(activeModelName(config) || key);
          return null;
        }
      }
      if (this.practice && this.practiceScene === null) {
        this.practice = false;
        return null;
      }

      setSession(session);
      log.info(`[HANDLE_SHORTCUT] starting session ${session} (${source})`);
      handedOn = true;
      const started = await this.hook.start(scene.id as string, practiceScene, early?.started);
      if (started && !this.ledger.isLive(session)) {
        log.info("[HANDLE_SHORTCUT] cancelled while starting, releasing the microphone");
        invoke("cancel_recording").catch((error) => log.warn(`cancel_recording failed: ${errorText(error)}`));
        this.hook.cancel();
      } else if (started) {
        recording = true;
        invoke("register_esc_cancel").catch((error) => log.warn(`Failed to register ESC cancel: ${errorText(error)}`));
      } else {
        log.error("Failed to start recording");
        this.hidePanel("recording-start-failed");
      }
      return recording ? session : null;
    } finally {
      if (early && !handedOn) this.letGoOf(early);
      if (session !== null && !recording) {
        this.practice = false;
        if (this.currentSession === session) this.ledger.cancel();
      }
      this.inFlight = false;
    }
  }

  /**
   * A press while the last dictation still stops (its final recognition): the microphone is asked
   * for at once. The native start waits for that stop, which then keeps the microphone open, and
   * begins with what was said since the press; the rest of this start follows once the stop is
   * through, as for a press during the polish, so the last dictation's text lands first.
   */
  private askDuringStop(sceneId: string, practiceScene: string | null): { session: number; started: Promise<boolean> } {
    const session = this.ledger.begin();
    setSession(session);
    log.info(`[HANDLE_SHORTCUT] session ${session} asks for the microphone while the last dictation stops`);
    const started = startCapture(sceneId, practiceScene).then(async (ok) => {
      if (ok) return true;
      // It reached the native side before the stop it was to wait for (the release of a tap
      // whose start was still out): asked for again once that stop is through.
      await this.stopsDone();
      setSession(session);
      return startCapture(sceneId, practiceScene);
    });
    return { session, started };
  }

  /** A start asked for during a stop that then started nothing: its recording is let go unheard. */
  private letGoOf(early: { session: number; started: Promise<boolean> }): void {
    void early.started.then(async (started) => {
      if (!started) return;
      log.info(`[HANDLE_SHORTCUT] session ${early.session} started nothing; its microphone is let go`);
      try {
        await stopCapture();
      } catch (error) {
        log.warn(`stop of session ${early.session} failed: ${errorText(error)}`);
      }
    });
  }

  private async stopsDone(): Promise<void> {
    while (this.stops.size > 0) await Promise.allSettled([...this.stops]);
  }

  /** Counts `stop` among the stops under way until it settles. */
  private tracked<T>(stop: Promise<T>): Promise<T> {
    this.stops.add(stop);
    const done = () => this.stops.delete(stop);
    stop.then(done, done);
    return stop;
  }

  private stop(): Promise<null> {
    return this.tracked(this.stopNow());
  }

  private async stopNow(): Promise<null> {
    if (this.inFlight) {
      log.info("[HANDLE_SHORTCUT] Shortcut already processing, ignoring duplicate");
      return null;
    }
    this.inFlight = true;
    try {
      const config = this.host.config();
      const current = this.currentScene;
      if (!current) {
        log.warn("No current scene, skipping workflow");
        invoke("unregister_esc_cancel").catch((error) => log.warn(`unregister_esc_cancel failed: ${errorText(error)}`));
        return null;
      }
      const scene = findScene(config, current.id) ?? null;
      if (!scene) {
        log.warn(`Scene not found: ${String(current.id)}`);
        return null;
      }
      this.currentScene = scene;
      if (this.hook.status !== "recording") return null;
      const session = this.currentSession;
      if (this.practice) {
        this.emitToMain("onboarding-voice-state", { status: "transcribing" });
      } else {
        this.showPanel(this.transcribingState(scene, config, 0));
      }
      if (session === null || this.currentSession !== session || !this.ledger.isLive(session)) return null;
      try {
        await this.hook.stop();
      } catch (error) {
        log.error(`stop failed: ${errorText(error)}`);
      }
      return null;
    } finally {
      this.inFlight = false;
    }
  }

  /**
   * A new dictation starts while the last one is still polished or delivered: the last one is not
   * dropped, it goes on without polish (its recognised text delivered and stored) beside the new
   * recording, which starts at once so that nothing said after the press is lost.
   */
  private supersedeFinishing(): void {
    const run = this.finishing;
    if (run && !run.superseded) {
      run.superseded = true;
      log.info(`[HANDLE_SHORTCUT] session ${run.session} is finished without polish: a new dictation starts`);
    }
    if (this.currentSession !== null) void polishStreamCancel(this.currentSession);
    if (this.polish && run && this.polish.session === run.session) this.polish.useOriginal();
    else this.polish?.cancel();
  }

  /** Waits for the delivery before this one; answers what lets the next one go. */
  private async deliveryTurn(): Promise<() => void> {
    const previous = this.lastDelivery;
    let done: () => void = () => {};
    this.lastDelivery = new Promise<void>((resolve) => (done = resolve));
    await previous;
    return done;
  }

  /** @internal the recording hook reports a failed start or stop here. */
  recorderError(text: string): void {
    log.error(`Recorder error: ${text}`);
    this.ledger.cancel();
    invoke("unregister_esc_cancel").catch(() => {});
    this.hidePanel("recorder-error");
  }

  /** @internal the recording hook reports every change of its state. */
  recordingStateChanged(): void {
    this.armMaxTimer(true);
  }

  // ---- the workflow after a stop ----

  /** @internal started by the recording hook once the native stop answered. */
  async runWorkflow(result: RecordingStopResult): Promise<void> {
    const s = this.currentSession;
    if (s === null || this.workflowMarker === s || !this.ledger.isLive(s)) return;
    this.workflowMarker = s;
    const run: Finishing = { session: s, superseded: false };
    this.finishing = run;
    const stillCurrent = () => this.currentSession === s && this.ledger.isLive(s);
    // What this dictation still owes the user: its text delivered and stored, also once a new
    // dictation superseded it (it alone may then not touch the panel).
    const owed = () => run.superseded || stillCurrent();
    const ownsPanel = () => !run.superseded && stillCurrent();
    let endTurn: (() => void) | null = null;
    const dropped = () => {
      log.info("[ESC] session cancelled during processing; nothing is delivered");
    };
    const practice = this.practice;
    this.practice = false;
    const speechSecs = this.recordingDurationSecs || 0;
    this.recordingDurationSecs = 0;
    const ticket = this.hook.takeAudioTicket();
    const audioDuration = this.pendingDurationSecs || 0;
    this.pendingDurationSecs = 0;
    const config = this.host.config();
    const scene = this.currentScene;
    const sceneId = String(scene?.id ?? "");
    const profile = hasLlmProfile(config, sceneId);
    const key = activeModelKey(config);
    const began = performance.now();
    let delivered = false;
    let recognised = "";

    try {
      if (practice) {
        this.emitToMain("onboarding-voice-state", { status: "transcribing" });
      } else {
        this.showPanel({
          ...this.transcribingState(scene, config, audioDuration),
          hasLlmProfile: profile,
          llmModelId: llmModelId(config),
        });
      }
      if (!owed()) return dropped();
      await this.settlePanelCalls();
      if (!owed()) return dropped();

      recognised = typeof result?.text === "string" ? result.text : "";
      const failure = typeof result?.failure === "string" && result.failure !== "" ? result.failure : null;
      const asrSecs = finiteOr0(result?.finalMs) / 1000;
      if (audioDuration > 0 && asrSecs > 0) recordSpeedSample(key, recognitionDevice(result), audioDuration, asrSecs);
      const readMs = performance.now() - began;

      const prompt = scene
        ? spellingInstruction(scenePrompt(scene, config, this.host.language()), this.voiceModes.englishSpelling)
        : null;

      if (practice) {
        await this.practiceResult(stillCurrent, recognised, failure, profile, prompt, sceneId, speechSecs || audioDuration);
        return;
      }

      if (recognised.trim() === "") {
        log.info("No text recognized");
        if (ownsPanel()) this.hidePanel("empty-recognition");
        return;
      }
      if (profile && !failure && ownsPanel()) {
        this.showPanel({
          ...this.transcribingState(scene, config, audioDuration),
          hasLlmProfile: profile,
          llmModelId: llmModelId(config),
          textLen: recognised.length,
        });
      }

      let failureCode: string | null = failure ? `CAPTURE_${failure.toUpperCase()}` : null;
      let polished: { processed: boolean; text: string; segments: unknown[] | null } = {
        processed: false,
        text: recognised,
        segments: null,
      };
      const polishBegan = performance.now();
      if (profile && !failure && !run.superseded) {
        const wait = startPolishWait<BlanksPolishResult>(
          () => polishWithBlanks<BlanksPolishResult>({ sceneId, text: recognised, prompt, stream: s, mode: "compact" }),
          { onOffer: () => stillCurrent() && this.emitToPanel("pelzan-offer-original", s) },
        );
        const handle: PolishHandle = { session: s, useOriginal: wait.useOriginal, cancel: wait.cancel };
        this.polish = handle;
        const outcome = await wait.done;
        if (this.polish === handle) this.polish = null;
        this.emitToPanel("pelzan-close-original", s);
        if (!owed()) return dropped();
        if (outcome.kind === "cancelled") return;
        try {
          if (outcome.kind === "timeout" || outcome.kind === "original") {
            void polishStreamCancel(s);
            if (outcome.kind === "timeout") failureCode = "POLISH_TIMEOUT";
          } else if (outcome.kind === "result") {
            const answer = outcome.value ?? {};
            const text = typeof answer.text === "string" ? answer.text : "";
            if (answer.success === true && text.trim() !== "") {
              const segments = Array.isArray(answer.segments) && answer.segments.length > 0 ? answer.segments : null;
              polished = { processed: true, text, segments };
            } else {
              const error = typeof answer.error === "string" ? answer.error : "";
              if (error !== POLISH_CANCELLED && !isLlmUnconfigured(error)) {
                log.warn(`LLM not successful: ${error}`);
                failureCode = polishFailureCode(error);
              }
            }
          } else {
            const error = errorText(outcome.error);
            if (!isLlmUnconfigured(error)) failureCode = polishFailureCode(error);
          }
        } catch (error) {
          failureCode = polishFailureCode(errorText(error));
        }
        if (polished.processed) refreshLlmStats();
      }
      const polishMs = performance.now() - polishBegan;

      const compact: Segment[] | null = polished.segments ? compactSegments(polished.segments) : null;
      const text = compact
        ? renderSegments(compact)
        : polished.processed && polished.text.trim() !== ""
          ? polished.text
          : recognised;

      await this.settlePanelCalls();
      if (!owed()) return dropped();

      if (text.trim() === "") {
        if (ownsPanel()) this.hidePanel("empty-recognition");
        return;
      }
      endTurn = await this.deliveryTurn();
      if (!owed()) return dropped();
      try {
        await invoke("pelzan_deliver", {
          payload: { jevManaged: false, text, raw: recognised, sceneId, speechSecs },
        });
        delivered = true;
        if (!ownsPanel()) {
          if (failureCode) log.info(`session ${s} was delivered without its notice ${failureCode}: a new dictation has the panel`);
        } else if (failureCode) {
          emitTo(FLOAT_PANEL, "llm-error", { error: failureCode, originalTextOutput: true }).catch((error) =>
            log.warn(`Failed to emit llm-error event: ${errorText(error)}`),
          );
        } else {
          this.hidePanel("workflow-complete");
        }
        if (stillCurrent() && compact) this.offerPick(compact, text, recognised, sceneId);
      } catch (error) {
        const failure = errorText(error);
        log.warn(`pelzan_deliver failed: ${failure}`);
        delivered = true;
        this.host.addRecoveryDraft({ id: s, text, warning: "notInserted" });
        // A paste nothing took left the text on the clipboard: the panel shows that notice and
        // hides itself after it, so that a user who cannot see this window still learns of it.
        if (!isPasteNotTaken(failure) && ownsPanel()) this.hidePanel("deliver-failed");
      }

      if (!owed()) return dropped();

      const historyBegan = performance.now();
      const record = await addHistoryRecord({
        timestamp: Date.now(),
        content: text,
        duration: Math.round(speechSecs),
        wordCount: countWords(text),
        rawContent: recognised !== text ? recognised : undefined,
      });
      void attachAudio(record.id, ticket);
      this.host.onHistoryRecord(record);
      window.dispatchEvent(new Event(HISTORY_UPDATED_EVENT));
      const historyMs = performance.now() - historyBegan;
      log.info(
        `[TIMING] 读取识别结果 ${readMs.toFixed(0)}ms, 润色处理 ${polishMs.toFixed(0)}ms, 历史记录保存 ${historyMs.toFixed(0)}ms, total ${(performance.now() - began).toFixed(0)}ms`,
      );
    } catch (error) {
      const message = errorText(error);
      log.error(`Voice workflow error: ${message}`);
      if (message.includes("MEMORY_INSUFFICIENT")) this.openMemoryDialog(message, activeModelName(config));
      if (owed() && !delivered) {
        if (recognised.trim() !== "") this.host.addRecoveryDraft({ id: s, text: recognised });
        if (ownsPanel()) this.hidePanel("workflow-error");
      }
    } finally {
      endTurn?.();
      if (this.finishing === run) this.finishing = null;
      if (this.currentSession === s) {
        invoke("unregister_esc_cancel").catch((error) => log.warn(`unregister_esc_cancel failed: ${errorText(error)}`));
      }
      if (practice) this.emitToMain("onboarding-voice-idle", null);
    }
  }

  private async practiceResult(
    stillCurrent: () => boolean,
    recognised: string,
    failure: string | null,
    profile: boolean,
    prompt: string | null,
    sceneId: string,
    durationSeconds: number,
  ): Promise<void> {
    const raw = recognised.trim();
    const result: Record<string, unknown> = { rawText: raw, text: raw, durationSeconds, polished: false };
    if (raw !== "" && !failure && profile) {
      const wait = startPolishWait<BlanksPolishResult>(() =>
        polishWithBlanks<BlanksPolishResult>({ sceneId, text: raw, prompt, mode: "compact" }),
      );
      const outcome = await wait.done;
      let error: string | null = null;
      if (outcome.kind === "result") {
        const answer = outcome.value ?? {};
        const text = typeof answer.text === "string" ? answer.text : "";
        if (answer.success === true && text.trim() !== "") {
          result.text = text;
          result.polished = true;
        } else {
          error = typeof answer.error === "string" && answer.error !== "" ? answer.error : "POLISH_FAILED";
        }
      } else {
        error = "POLISH_TIMEOUT";
      }
      if (error !== null && !isLlmUnconfigured(error)) result.error = "polish";
    }
    if (!stillCurrent()) {
      log.info("[ESC] session cancelled during processing; nothing is delivered");
      return;
    }
    this.emitToMain("onboarding-practice-result", result);
  }

  private offerPick(segments: Segment[], delivered: string, raw: string, sceneId: string): void {
    const offer = findPickOffer(segments, delivered);
    if (!offer) return;
    invoke("pelzan_pick_open_after_insert", {
      request: {
        insertedText: delivered,
        word: offer.word,
        before: offer.before,
        after: offer.after,
        candidates: offer.candidates,
        raw,
        sceneId,
        autoDismissMs: PICK_AUTO_DISMISS_MS,
      },
    }).catch((error) => log.warn(`pelzan_pick_open_after_insert failed: ${errorText(error)}`));
  }

  // ---- cancellation and interruption ----

  private onEscape(): void {
    this.cancelDictation("[ESC]");
    this.hidePanel("esc-cancel");
  }

  /** Cancels the dictation under way as Escape does; `tag` names the cause in the log. */
  private cancelDictation(tag: string): void {
    this.ledger.cancel();
    this.polish?.cancel();
    void polishStreamCancel(this.currentSession ?? undefined);
    invoke("cancel_recording").catch((error) => log.warn(`${tag} Failed to cancel recording: ${errorText(error)}`));
    this.hook.cancel();
    this.inFlight = false;
    invoke("unregister_esc_cancel").catch((error) => log.warn(`unregister_esc_cancel failed: ${errorText(error)}`));
  }

  /**
   * A press the desktop could not tell from a chord (sway: let go before its key repeat's delay):
   * the dictation it began is cancelled as Escape cancels it, and the capsule says to hold longer
   * for a moment (the main window tells it too, from the native side).
   */
  private onUnheld(started: boolean): void {
    if (started) this.cancelDictation("[HOLD]");
    log.info("[HOLD] a press too short for the desktop to tell from a chord: the capsule says to hold longer");
    const shown = ++this.unheldNotices;
    void invoke("show_float_panel", { state: { visible: true, status: "idle" } })
      .then(() => this.emitToPanel("llm-error", { error: "HOLD_UNHELD" }))
      .catch((error) => log.warn(`show_float_panel failed: ${errorText(error)}`));
    setTimeout(() => {
      if (shown === this.unheldNotices && this.hook.status !== "recording" && !this.inFlight) this.hidePanel("hold-unheld");
    }, UNHELD_NOTICE_MS);
  }

  private onStreamingError(payload: { error?: string; session?: number } | null): void {
    if (typeof payload?.session === "number" && payload.session !== this.currentSession) return;
    const error = String(payload?.error ?? "");
    if (!error.includes("MEMORY_INSUFFICIENT")) {
      log.warn(`streaming-error: ${error}`);
      return;
    }
    this.ledger.cancel();
    void polishStreamCancel(this.currentSession ?? undefined);
    this.hook.cancel();
    this.inFlight = false;
    this.hidePanel("memory-error");
    this.openMemoryDialog(error, activeModelName(this.host.config()));
  }

  private onCaptureInterrupted(session: unknown): void {
    if (session !== this.currentSession || !this.ledger.isLive(session)) return;
    log.warn(`Capture of session ${String(session)} was interrupted; finishing with what was heard`);
    this.interruptedSession = session as number;
    if (this.hook.status === "recording") void this.hook.stop();
  }

  private openMemoryDialog(error: string, name: string): void {
    const sizes = memorySizes(error);
    const unknown = this.host.t("common.unknown");
    this.host.openMemoryDialog({ name, required: sizes.required ?? unknown, available: sizes.available ?? unknown });
  }

  // ---- the time limit ----

  /** Restarts the time-limit timer when the recording state changed (restart) or the limit did. */
  private armMaxTimer(restart: boolean): void {
    const limitSecs = Number(this.host.config()?.maxRecordingDuration ?? DEFAULT_MAX_RECORDING_SECS);
    const wanted =
      this.mounted && this.hook.status === "recording" && Number.isFinite(limitSecs) && limitSecs > 0
        ? Math.min(limitSecs * 1000, MAX_TIMER_MS)
        : null;
    if (!restart && wanted === this.maxTimerMs) return;
    clearTimeout(this.maxTimer);
    this.maxTimerMs = wanted;
    if (wanted === null) return;
    this.maxTimer = setTimeout(() => {
      if (this.hook.status !== "recording" || !this.currentScene) return;
      log.info("Maximum recording duration reached, stopping");
      void this.handleShortcut(String(this.currentScene.id), null, "stop", "timer", true);
    }, wanted);
  }

  // ---- the floating panel ----

  private transcribingState(scene: SceneEntry | null, config: LoadedConfig | null, audioDuration: number) {
    return {
      status: "transcribing",
      sceneName: sceneLabel(scene ?? undefined, this.host.t),
      modelId: activeModelKey(config),
      device: "GPU",
      audioDuration,
      isTranscribing: true,
      skipLlm: false,
    };
  }

  private showPanel(state: Record<string, unknown>): void {
    const call = invoke("show_float_panel", { state: { visible: true, ...state } }).catch((error) =>
      log.warn(`show_float_panel failed: ${errorText(error)}`),
    );
    this.panelCalls.add(call);
    void call.then(() => this.panelCalls.delete(call));
  }

  private async settlePanelCalls(): Promise<void> {
    while (this.panelCalls.size > 0) await Promise.allSettled([...this.panelCalls]);
  }

  private hidePanel(reason: string): void {
    invoke("hide_float_panel", { reason }).catch((error) => log.warn(`hide_float_panel failed: ${errorText(error)}`));
  }

  private emitToPanel(event: string, payload: unknown): void {
    emitTo(FLOAT_PANEL, event, payload).catch((error) => log.warn(`emit ${event} failed: ${errorText(error)}`));
  }

  private emitToMain(event: string, payload: unknown): void {
    emitTo(MAIN_WINDOW, event, payload).catch((error) => log.warn(`emit ${event} failed: ${errorText(error)}`));
  }

  // ---- hooks for the hold gesture interpreter ----

  holdHooks(): HoldHooks {
    return {
      now: () => performance.now(),
      alive: () => this.mounted,
      sceneId: () => holdSceneId(this.host.config()),
      busy: () => this.isBusy(),
      allow: () => this.allow(),
      // On sway a press is told held by sway's key repeat alone: no tap there is one (Settings says so).
      handsFree: (device) => (device === "keyboard" && !swayHold(currentDesktopSession()) ? this.voiceModes.handsFree : false),
      start: (sceneId, device) => this.handleShortcut(sceneId, this.practiceScene, "start", device, true),
      owns: (session) => this.owns(session),
      stop: (session) =>
        this.tracked(
          (async () => {
            await sleep(20);
            for (let i = 0; i < 400 && this.inFlight; i++) await sleep(25);
            const scene = this.currentScene;
            if (scene && this.owns(session)) {
              await this.handleShortcut(String(scene.id), null, "stop", "keyboard", true);
            }
          })(),
        ),
      locked: () => this.emitToPanel("pelzan-voice-mode", { kind: "dictate", handsFree: true }),
      log: (message) => log.info(message),
    };
  }
}

function finiteOr0(value: unknown): number {
  return typeof value === "number" && Number.isFinite(value) ? value : 0;
}

function polishFailureCode(error: string): string {
  if (error.startsWith("CONTEXT_TOO_LONG:")) return "CONTEXT_TOO_LONG";
  return error !== "" ? error : "POLISH_FAILED";
}
