/**
 * The page's dictation controller and hold wiring over a fake native side that answers a normal
 * dictation: for the dictation tests and for views that drive a real dictation (the onboarding).
 */
import { vi } from "vitest";
import { i18n } from "../../src/i18n";
import { DictationController, type DictationHost } from "../../src/main/dictation/controller";
import { HoldWiring } from "../../src/main/dictation/holdWiring";
import { shapeLoadedConfig, type LoadedConfig } from "../../src/main/services/config";
import { FakeNative, type Call } from "./fakeNative";

export const MODEL_KEY = "qwen3-asr-1.7b-Q5_K_M";

export function makeConfig(over: Record<string, unknown> = {}): LoadedConfig {
  return shapeLoadedConfig({
    scenes: [
      { id: "mail", name: "Mail", enabled: true, promptType: "translate" },
      { id: "s1", name: "Default", enabled: true, promptType: "lightPolish" },
    ],
    models: [{ id: "qwen3-asr-1.7b", name: "Qwen3 ASR" }],
    globalModelConfig: {
      asrModel: { modelId: "qwen3-asr-1.7b", quantization: "Q5_K_M" },
      llm: { providerId: "cloud", model: "gpt-x" },
    },
    ...over,
  });
}

/** The controller and the hold wiring over a fake native side answering a normal dictation. */
export class Rig {
  readonly native: FakeNative;
  config: LoadedConfig = makeConfig();
  readonly host = {
    config: () => this.config,
    isDownloading: vi.fn((_key: string) => false),
    toast: vi.fn(),
    t: (key: string, options?: Record<string, unknown>) => i18n.t(key, options) as string,
    language: () => "zh",
    openModelMissing: vi.fn(),
    openMemoryDialog: vi.fn(),
    addRecoveryDraft: vi.fn(),
    ensureBuiltInModel: vi.fn(),
    onHistoryRecord: vi.fn(),
  } satisfies DictationHost;
  readonly controller = new DictationController(this.host);
  readonly wiring = new HoldWiring(this.controller);
  stopResult: Record<string, unknown> = { text: "hello world", failure: null, finalMs: 800 };

  constructor(native: FakeNative = new FakeNative().install()) {
    this.native = native;
    const n = this.native;
    for (const cmd of [
      "log_from_frontend",
      "show_float_panel",
      "hide_float_panel",
      "start_vad_recording",
      "register_esc_cancel",
      "unregister_esc_cancel",
      "cancel_recording",
      "record_performance",
      "pelzan_polish_stream_cancel",
      "pelzan_deliver",
      "pelzan_pick_open_after_insert",
      "preinit_audio_capture",
      "set_onboarding_practice",
    ]) {
      n.on(cmd, null);
    }
    n.on("pelzan_auth_status", { loggedIn: true, email: "a@b.c" })
      .on("check_model_exists_cmd", true)
      .on("history_audio_ticket", 7)
      .on("attach_history_audio", true)
      .on("get_llm_performance_stats", { stats: {} })
      .on("pelzan_polish_with_blanks", { success: true, text: "Hello, world.", segments: null })
      .on("add_history_record", (args) => ({ id: "h1", ...args }))
      .on("stop_vad_recording", () => {
        n.deliver("streaming-recording-stopped", { pendingDurationSecs: 2, recordingDurationSecs: 1.6 });
        return this.stopResult;
      });
  }

  async mount(): Promise<this> {
    this.controller.mount();
    this.wiring.mount();
    await settle();
    this.native.calls.length = 0;
    return this;
  }

  hold(state: "down" | "up"): void {
    this.native.deliver("keyhook:hold", { state, source: "keyboard", timestamp: Date.now() });
  }

  /** Holds the key for `ms` and lets the dictation run to its end. */
  async dictate(ms = 1000): Promise<void> {
    this.hold("down");
    await settle(ms);
    this.hold("up");
    await settle(6000);
  }

  /** Commands and page events in order (log lines and subscriptions left out). */
  log(): string[] {
    return this.native.calls.filter(interesting).map(label);
  }

  args(cmd: string): Record<string, unknown>[] {
    return this.native.callsOf(cmd).map((c) => c.args);
  }

  emitted(event: string): unknown[] {
    return this.native.callsOf("plugin:event|emit_to").filter((c) => c.args.event === event).map((c) => c.args.payload);
  }

  dispose(): void {
    this.wiring.dispose();
    this.controller.dispose();
  }
}

export function interesting(call: Call): boolean {
  return !["log_from_frontend", "plugin:event|listen", "plugin:event|unlisten"].includes(call.cmd);
}

export function label(call: Call): string {
  if (call.cmd === "plugin:event|emit_to") {
    const target = (call.args.target as { label?: string }).label;
    return `emit ${String(call.args.event)} → ${target}`;
  }
  if (call.cmd === "show_float_panel") return `show_float_panel ${String((call.args.state as { status: string }).status)}`;
  if (call.cmd === "hide_float_panel") return `hide_float_panel ${String(call.args.reason)}`;
  return call.cmd;
}

export async function settle(ms = 0): Promise<void> {
  await vi.advanceTimersByTimeAsync(ms);
}

