import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { useState } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { i18n } from "../../src/i18n";
import { SETTINGS_UPDATED_EVENT } from "../../src/main/components";
import type { LoadedConfig } from "../../src/main/services/config";
import { desktopSession, setDesktopSession } from "../../src/main/desktopSession";
import { resetTriggerDisplayCache } from "../../src/main/onboarding/triggerDisplay";
import { EXPERIMENTAL_PANELS_CHANGED_EVENT, EXPERIMENTAL_PANELS_KEY } from "../../src/main/shell/pages";
import { SystemSettingsView } from "../../src/main/views";
import { FakeNative } from "../support/fakeNative";
import { stubProperty } from "../support/stubs";

const MODEL = "qwen3-asr-1.7b";

function baseConfig(extra: Partial<LoadedConfig> = {}): LoadedConfig {
  return {
    models: [],
    scenes: [],
    globalModelConfig: { asrModel: { modelId: MODEL, quantization: "Q5_K_M" } },
    autoStart: true,
    checkUpdates: true,
    defaultMicrophone: "",
    ...extra,
  };
}

const MICS = {
  devices: [
    { name: "USB Audio", isDefault: true },
    { name: "Built-in Mic", isDefault: false },
  ],
  selected: "",
  selectedAvailable: true,
  effective: "USB Audio",
};

async function flush(): Promise<void> {
  await act(async () => {
    for (let i = 0; i < 20; i++) await Promise.resolve();
  });
}

function native(options: { settings?: Record<string, unknown>; catalogue?: unknown; mics?: unknown } = {}) {
  const state = { settings: { ...(options.settings ?? {}) } as Record<string, unknown> };
  const fake = new FakeNative().install();
  for (const cmd of ["log_from_frontend", "enable_autostart", "disable_autostart", "open_log_dir", "stop_mic_level_test"]) {
    fake.on(cmd, null);
  }
  fake
    .on("pelzan_get_settings", () => ({ ...state.settings }))
    .on("pelzan_set_settings", (args) => {
      state.settings = { ...(args.settings as Record<string, unknown>) };
      return state.settings;
    })
    .on("get_asr_model_list", options.catalogue ?? [{ preset: { id: MODEL, name: "Qwen3", languages: ["zh", "en", "yue", "ja", "ko"] } }])
    .on("list_native_microphones", options.mics ?? MICS)
    .on("start_mic_level_test", { testId: 7, device: "USB Audio", fellBack: false, maxSecs: 15 })
    .on("get_log_dir_path", "/home/u/.local/share/pelzan/logs");
  return { fake, state };
}

async function mount(config: LoadedConfig = baseConfig()) {
  const saves: LoadedConfig[] = [];
  function Host() {
    const [current, setCurrent] = useState(config);
    return (
      <SystemSettingsView
        config={current}
        onSave={(next) => {
          saves.push(next);
          setCurrent(next);
        }}
      />
    );
  }
  const view = render(<Host />);
  await flush();
  return { ...view, saves };
}

const selectButton = (name: string) => screen.getByRole("button", { name });
function optionsOf(name: string): string[] {
  fireEvent.click(selectButton(name));
  const names = screen.getAllByRole("option").map((o) => o.textContent ?? "");
  fireEvent.keyDown(screen.getByRole("listbox"), { key: "Escape" });
  return names;
}
function choose(select: string, option: string) {
  fireEvent.click(selectButton(select));
  fireEvent.click(screen.getByRole("option", { name: option }));
}
const logLines = (fake: FakeNative) => fake.callsOf("log_from_frontend").map((c) => c.args.message);

beforeEach(async () => {
  resetTriggerDisplayCache();
  await act(async () => void (await i18n.changeLanguage("en")));
});
afterEach(() => {
  vi.restoreAllMocks();
});

describe("system settings: spoken language and the rows that follow it", () => {
  it("offers Auto and the model's languages in the fixed order", async () => {
    native({ catalogue: [{ preset: { id: "QWEN3-ASR-1.7B", languages: ["ko", "en", "fr", "zh"] } }] });
    await mount();
    expect(optionsOf("Spoken language")).toEqual(["Auto-detect", "Mandarin Chinese", "English", "Korean"]);
  });

  it.each([
    ["one listed language", MODEL, [{ preset: { id: MODEL, languages: ["zh"] } }]],
    ["a failing catalogue", MODEL, { error: true }],
  ])("shows no spoken-language row for %s", async (_what, id, catalogue) => {
    const { fake } = native({ catalogue });
    if (!Array.isArray(catalogue)) fake.fail("get_asr_model_list", "ASR_CACHE: poisoned");
    await mount(baseConfig({ globalModelConfig: { asrModel: { modelId: id } } }));
    expect(screen.queryByRole("button", { name: "Spoken language" })).toBeNull();
    expect(screen.getByRole("button", { name: "Language" })).toBeInTheDocument();
    if (!Array.isArray(catalogue)) {
      expect(logLines(fake)).toContain("[AsrLanguageSetting] ASR model list unavailable: ASR_CACHE: poisoned");
    }
  });

  it("offers all five for a SenseVoice model listing none, and Auto removes the model's entry", async () => {
    const id = "SenseVoice-Small-Q8_0";
    native({ catalogue: [{ preset: { id, languages: [] } }] });
    const { saves } = await mount(
      baseConfig({ globalModelConfig: { asrModel: { modelId: id } }, modelLanguagePrefs: { [id]: "ja", other: "en" } }),
    );
    expect(selectButton("Spoken language")).toHaveTextContent("Japanese");
    expect(optionsOf("Spoken language")).toEqual(["Auto-detect", "Mandarin Chinese", "English", "Cantonese", "Japanese", "Korean"]);
    choose("Spoken language", "Cantonese");
    expect(saves.at(-1)!.modelLanguagePrefs).toEqual({ [id]: "yue", other: "en" });
    choose("Spoken language", "Auto-detect");
    expect(saves.at(-1)!.modelLanguagePrefs).toEqual({ other: "en" });
  });

  it("hides Chinese script for Japanese and English spelling for Mandarin with a Chinese interface", async () => {
    native();
    await mount(baseConfig({ modelLanguagePrefs: { [MODEL]: "ja" } }));
    expect(screen.queryByRole("button", { name: "Chinese script" })).toBeNull();
    expect(screen.getByRole("button", { name: "English spelling" })).toBeInTheDocument();
    choose("Spoken language", "Mandarin Chinese");
    expect(screen.getByRole("button", { name: "Chinese script" })).toBeInTheDocument();
    // Mandarin with the English interface keeps English spelling.
    expect(screen.getByRole("button", { name: "English spelling" })).toBeInTheDocument();
    await act(async () => void (await i18n.changeLanguage("zh")));
    expect(screen.queryByRole("button", { name: "英文拼写" })).toBeNull();
    expect(screen.getByRole("button", { name: "中文字形" })).toBeInTheDocument();
  });

  it("changes the interface language, the Chinese script and the English spelling", async () => {
    native();
    const { saves } = await mount();
    choose("Chinese script", "Traditional Chinese");
    expect(saves.at(-1)!.outputScript).toBe("zh-TW");
    const changed = vi.fn();
    window.addEventListener("pelzan:voice-modes-changed", changed);
    choose("English spelling", "UK English");
    window.removeEventListener("pelzan:voice-modes-changed", changed);
    expect(changed).toHaveBeenCalled();
    expect(JSON.parse(localStorage.getItem("pelzan.voiceModes")!).englishSpelling).toBe("uk");
    expect(selectButton("English spelling")).toHaveTextContent("UK English");
    choose("Language", "简体中文");
    await flush();
    expect(i18n.language).toBe("zh");
    expect(screen.getByRole("button", { name: "界面语言" })).toHaveTextContent("简体中文");
  });
});

describe("system settings: the dictation key", () => {
  it("shows a skeleton until the preferences were read, then the right Ctrl key cap whatever is stored", async () => {
    const { fake } = native();
    const read = fake.deferred("pelzan_get_settings");
    const { container } = await mount();
    const row = () => screen.getByText("Keyboard shortcut").closest(".pz-settings-row") as HTMLElement;
    expect(row().querySelector(".pz-loading-pill")).not.toBeNull();
    expect(within(row()).getByText("Hold the Ctrl key on the right side on its own.")).toBeInTheDocument();
    fake.on("pelzan_get_settings", { holdTrigger: "custom" });
    while (read.waiting > 0) read.resolve({ holdTrigger: "custom" });
    await flush();
    expect(row().querySelector(".pz-loading-pill")).toBeNull();
    expect([...row().querySelectorAll("kbd")].map((k) => k.textContent)).toEqual(["Right Ctrl"]);
    expect(container.querySelector(".pz-system-section")).toContainElement(row());
  });
});

describe("system settings: preference rows", () => {
  it("writes spacing by read-modify-write, announces it, and writes nothing for the same value", async () => {
    const { fake } = native({ settings: { cjkAsciiSpacing: "space", other: 1 } });
    const announced = vi.fn();
    window.addEventListener(SETTINGS_UPDATED_EVENT, announced);
    await mount();
    const spacing = screen.getByRole("group", { name: "CJK & English spacing" });
    fireEvent.click(within(spacing).getByRole("button", { name: "Space" }));
    await flush();
    expect(fake.callsOf("pelzan_set_settings")).toHaveLength(0);
    fireEvent.click(within(spacing).getByRole("button", { name: "Compact" }));
    await flush();
    window.removeEventListener(SETTINGS_UPDATED_EVENT, announced);
    expect(fake.callsOf("pelzan_set_settings").map((c) => c.args.settings)).toEqual([{ cjkAsciiSpacing: "none", other: 1 }]);
    expect(announced).toHaveBeenCalledTimes(1);
    expect(within(spacing).getByRole("button", { name: "Compact" })).toHaveAttribute("aria-pressed", "true");
  });

  it("reverts a failed write; the pre-roll shows the negation of the choice and announces nothing", async () => {
    const { fake } = native({ settings: { punctuationStyle: "full", lowLatencyPreroll: false } });
    await mount();
    fake.fail("pelzan_set_settings", "SETTINGS_WRITE: read-only");
    const punctuation = screen.getByRole("group", { name: "Punctuation style" });
    fireEvent.click(within(punctuation).getByRole("button", { name: "Minimal" }));
    expect(within(punctuation).getByRole("button", { name: "Minimal" })).toHaveAttribute("aria-pressed", "true");
    await flush();
    expect(within(punctuation).getByRole("button", { name: "Full" })).toHaveAttribute("aria-pressed", "true");
    expect(logLines(fake)).toContain("[OutputPrefsSetting] Failed to save punctuationStyle: SETTINGS_WRITE: read-only");

    const announced = vi.fn();
    window.addEventListener(SETTINGS_UPDATED_EVENT, announced);
    fireEvent.click(screen.getByRole("button", { name: "Advanced" }));
    fireEvent.click(screen.getByRole("switch", { name: "Low-latency pre-roll" }));
    await flush();
    window.removeEventListener(SETTINGS_UPDATED_EVENT, announced);
    expect(screen.getByRole("switch", { name: "Low-latency pre-roll" })).toHaveAttribute("aria-checked", "false");
    expect(logLines(fake)).toContain("[RecordingAdvanced] Failed to save lowLatencyPreroll: SETTINGS_WRITE: read-only");
    expect(announced).not.toHaveBeenCalled();
  });

  it("shows the defaults after a failed read and follows a change announced elsewhere", async () => {
    const { fake, state } = native();
    fake.fail("pelzan_get_settings", "boom");
    await mount();
    expect(within(screen.getByRole("group", { name: "CJK & English spacing" })).getByRole("button", { name: "Auto" })).toHaveAttribute(
      "aria-pressed",
      "true",
    );
    state.settings = { punctuationStyle: "minimal" };
    fake.on("pelzan_get_settings", () => state.settings);
    act(() => void window.dispatchEvent(new Event(SETTINGS_UPDATED_EVENT)));
    await flush();
    expect(within(screen.getByRole("group", { name: "Punctuation style" })).getByRole("button", { name: "Minimal" })).toHaveAttribute(
      "aria-pressed",
      "true",
    );
  });

  it("saves update checks in the configuration, then syncs the notification preference (a failure only logged)", async () => {
    const { fake, state } = native({ settings: { x: 1 } });
    const { saves } = await mount();
    fireEvent.click(screen.getByRole("switch", { name: "Check for updates automatically" }));
    await flush();
    expect(saves.at(-1)!.checkUpdates).toBe(false);
    expect(state.settings).toEqual({ x: 1, notifyUpdateAvailable: false });
    fake.fail("pelzan_set_settings", "nope");
    fireEvent.click(screen.getByRole("switch", { name: "Check for updates automatically" }));
    await flush();
    expect(saves.at(-1)!.checkUpdates).toBe(true);
    expect(screen.getByRole("switch", { name: "Check for updates automatically" })).toHaveAttribute("aria-checked", "true");
    expect(logLines(fake)).toContain("[SettingsSystem] Failed to sync update notification: nope");
  });
});

describe("system settings: general and advanced", () => {
  it("shows an autostart failure in the banner with the old value, and clears it on the next toggle", async () => {
    const { fake } = native();
    const { saves } = await mount();
    const toggle = () => screen.getByRole("switch", { name: "Open at login" });
    const pending = fake.deferred("disable_autostart");
    fireEvent.click(toggle());
    expect(toggle()).toBeDisabled();
    expect(toggle()).toHaveAttribute("aria-checked", "false");
    await flush();
    pending.reject("Failed to write ~/.config/autostart/pelzan.desktop: Permission denied");
    await flush();
    expect(toggle()).toHaveAttribute("aria-checked", "true");
    expect(toggle()).toBeEnabled();
    expect(screen.getByRole("alert")).toHaveTextContent("Failed to set auto-start");
    expect(saves).toHaveLength(0);
    expect(logLines(fake)).toContain(
      "[SettingsSystem] Failed to toggle autostart: Failed to write ~/.config/autostart/pelzan.desktop: Permission denied",
    );

    // A second failure replays the banner (a new element); a successful toggle clears it.
    fireEvent.click(toggle());
    expect(screen.queryByRole("alert")).toBeNull();
    await flush();
    pending.reject("again");
    await flush();
    expect(screen.getByRole("alert")).toHaveAttribute("data-count", "2");
    fake.on("disable_autostart", null);
    fireEvent.click(toggle());
    expect(screen.queryByRole("alert")).toBeNull();
    await flush();
    expect(saves.at(-1)!.autoStart).toBe(false);
    expect(screen.getByText("Note: Auto-start requires adding an entry to the desktop's autostart folder. It will be removed when disabled.")).toBeInTheDocument();
  });

  it("on sway, which reads no autostart folder, is off by default and tells the line of sway's configuration, in the interface's language", async () => {
    native();
    const line = "exec '/opt/Pelzan/pelzan' --autostart";
    const toggle = () => screen.getByRole("switch", { name: "Open at login" });
    setDesktopSession(desktopSession({ kind: "wayland", desktop: "sway", trigger: "sway-ipc", paste: "virtual-keyboard", autostartLine: line }));
    try {
      await mount(baseConfig({ autoStart: undefined }));
      expect(toggle()).toHaveAttribute("aria-checked", "false");
      expect(
        screen.getByText(
          `sway reads no autostart folder: to start Pelzan quietly in the tray when you sign in, add this line to sway's configuration (~/.config/sway/config): ${line}`,
        ),
      ).toBeInTheDocument();
      expect(screen.queryByText("Start Pelzan quietly in the tray when you sign in")).toBeNull();
      // A tap cannot be told from a chord there: "Tap for hands-free" says that it does not work.
      expect(screen.getByText(/^Not on sway: sway cannot tell a tap of Right Ctrl/)).toBeInTheDocument();
      // The note about the desktop's autostart folder is for desktops that read it.
      expect(screen.queryByText("Note: Auto-start requires adding an entry to the desktop's autostart folder. It will be removed when disabled.")).toBeNull();
      await act(async () => void (await i18n.changeLanguage("zh")));
      expect(
        screen.getByText(`sway 不读取自启动文件夹：如需登录后在托盘中静默启动 Pelzan，请在 sway 的配置文件（~/.config/sway/config）中添加这一行：${line}`),
      ).toBeInTheDocument();
      expect(screen.getByText(/^在 sway 上不可用/)).toBeInTheDocument();
      // A desktop that reads the folder keeps the usual texts, and the switch is on by default.
      await act(async () => {
        await i18n.changeLanguage("en");
        setDesktopSession(desktopSession({ kind: "wayland", desktop: "KDE", trigger: "portal-global-shortcuts", paste: "portal-remote-desktop" }));
      });
      expect(toggle()).toHaveAttribute("aria-checked", "true");
      expect(screen.getByText("Start Pelzan quietly in the tray when you sign in")).toBeInTheDocument();
      expect(screen.queryByText(/^Not on sway/)).toBeNull();
      expect(screen.getByText("Note: Auto-start requires adding an entry to the desktop's autostart folder. It will be removed when disabled.")).toBeInTheDocument();
    } finally {
      setDesktopSession(null);
    }
  });

  it("shows the log folder, opens it and reports a failure in the banner", async () => {
    const { fake } = native();
    await mount();
    fireEvent.click(screen.getByRole("button", { name: "Advanced" }));
    expect(screen.getByText("/home/u/.local/share/pelzan/logs")).toHaveAttribute("title", "/home/u/.local/share/pelzan/logs");
    fireEvent.click(screen.getByRole("button", { name: "Open folder" }));
    await flush();
    expect(fake.callsOf("open_log_dir")).toHaveLength(1);
    fake.fail("open_log_dir", "xdg-open failed");
    fireEvent.click(screen.getByRole("button", { name: "Open folder" }));
    await flush();
    expect(screen.getByRole("alert")).toHaveTextContent("Failed to open log directory");
  });

  it("writes the experimental switch and announces it; Advanced starts closed", async () => {
    native();
    await mount();
    expect(screen.queryByRole("switch", { name: "Show Agents & Memory panels" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Advanced" }));
    const changed = vi.fn();
    window.addEventListener(EXPERIMENTAL_PANELS_CHANGED_EVENT, changed);
    fireEvent.click(screen.getByRole("switch", { name: "Show Agents & Memory panels" }));
    window.removeEventListener(EXPERIMENTAL_PANELS_CHANGED_EVENT, changed);
    expect(localStorage.getItem(EXPERIMENTAL_PANELS_KEY)).toBe("1");
    expect(changed).toHaveBeenCalledTimes(1);
    localStorage.setItem(EXPERIMENTAL_PANELS_KEY, "0");
    act(() => void window.dispatchEvent(new Event(EXPERIMENTAL_PANELS_CHANGED_EVENT)));
    expect(screen.getByRole("switch", { name: "Show Agents & Memory panels" })).toHaveAttribute("aria-checked", "false");
  });
});

describe("system settings: microphone", () => {
  it("lists the automatic entry with the default device, and an unplugged saved device with the notice", async () => {
    native({ mics: { ...MICS, selected: "Desk Mic", selectedAvailable: false, effective: "USB Audio" } });
    await mount();
    expect(optionsOf("Default microphone")).toEqual([
      "Auto (Follow system) · USB Audio",
      "USB Audio",
      "Built-in Mic",
      "Desk Mic (not connected)",
    ]);
    expect(selectButton("Default microphone")).toHaveTextContent("Desk Mic (not connected)");
    expect(screen.getByText("Desk Mic is not connected. Dictation uses USB Audio for now.")).toHaveAttribute("data-tone", "amber");
  });

  it("shows the list error", async () => {
    const { fake } = native();
    fake.fail("list_native_microphones", "no audio server");
    await mount();
    expect(screen.getByText("Could not list microphones.")).toHaveAttribute("data-tone", "red");
    expect(logLines(fake)).toContain("[MicrophoneSetting] Failed to list native microphones: no audio server");
  });

  it("stops a running test before writing the choice, maps it to the webview device and saves a changed id", async () => {
    const { fake, state } = native({ settings: { y: 2 } });
    fake.on("claim_web_mic", null).on("release_web_mic", null);
    stubProperty(navigator, "mediaDevices", {
      value: {
        getUserMedia: async () => ({ getTracks: () => [] }),
        enumerateDevices: async () => [
          { kind: "audioinput", deviceId: "web-usb", label: "USB Audio" },
          { kind: "audioinput", deviceId: "web-builtin", label: " built-in mic " },
        ],
      },
    });
    const { saves } = await mount(baseConfig({ defaultMicrophone: "web-usb" }));
    fireEvent.click(screen.getByRole("button", { name: "Test" }));
    await flush();
    expect(screen.getByRole("button", { name: "Stop" })).toBeInTheDocument();
    choose("Default microphone", "Built-in Mic");
    await flush();
    const names = fake.commandNames();
    expect(names.indexOf("stop_mic_level_test")).toBeGreaterThan(-1);
    expect(names.indexOf("stop_mic_level_test")).toBeLessThan(names.indexOf("pelzan_set_settings"));
    expect(state.settings).toEqual({ y: 2, nativeMicrophone: "Built-in Mic" });
    expect(saves.map((s) => s.defaultMicrophone)).toEqual(["web-builtin"]);
    expect(fake.callsOf("list_native_microphones").length).toBe(2);

    // The same mapped id saves nothing; the automatic entry maps to none.
    choose("Default microphone", "Built-in Mic");
    await flush();
    expect(saves).toHaveLength(1);
    choose("Default microphone", "Auto (Follow system) · USB Audio");
    await flush();
    expect(saves.map((s) => s.defaultMicrophone)).toEqual(["web-builtin", ""]);
    delete (navigator as unknown as Record<string, unknown>).mediaDevices;
  });

  it("runs a level test: meter, listening text, levels of its own test only, and the verdict after a timeout", async () => {
    const { fake } = native();
    await mount();
    const start = fake.deferred("start_mic_level_test");
    fireEvent.click(screen.getByRole("button", { name: "Test" }));
    expect(screen.getByText("Opening microphone…")).toBeInTheDocument();
    await flush();
    start.resolve({ testId: 3, device: "USB Audio", fellBack: false, maxSecs: 15 });
    await flush();
    expect(screen.getByText("Listening on USB Audio. Nothing is recorded or sent; stops after 15 s.")).toBeInTheDocument();
    act(() => {
      fake.deliver("mic-level-test", { testId: 2, rms: 0.5, peak: 1, rmsDb: -3 });
      fake.deliver("mic-level-test", { testId: 3, rms: 0.05, peak: 0.3, rmsDb: -30 });
    });
    expect(screen.getByRole("meter")).toHaveAttribute("aria-valuenow", "50");
    expect(screen.getByRole("meter")).not.toHaveAttribute("data-clipping");
    act(() => void fake.deliver("mic-level-test-ended", { testId: 3, reason: "timeout" }));
    expect(screen.queryByRole("meter")).toBeNull();
    expect(screen.getByRole("button", { name: "Test" })).toBeInTheDocument();
    expect(screen.getByText("Sounds good.")).toBeInTheDocument();
  });

  it("enters the error phase when the test ends with an error or fails to start", async () => {
    const { fake } = native();
    await mount();
    fireEvent.click(screen.getByRole("button", { name: "Test" }));
    await flush();
    act(() => void fake.deliver("mic-level-test-ended", { testId: 7, reason: "error" }));
    expect(screen.getByText("Could not open the microphone. Check the permission in System Settings.")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Test" })).toBeInTheDocument();

    fake.fail("start_mic_level_test", "RECORDER_MIC_BUSY");
    fireEvent.click(screen.getByRole("button", { name: "Test" }));
    expect(screen.queryByText(/Could not open the microphone/)).toBeNull();
    await flush();
    expect(screen.getByText("Could not open the microphone. Check the permission in System Settings.")).toBeInTheDocument();
    expect(logLines(fake)).toContain("[MicrophoneSetting] Mic level test failed: RECORDER_MIC_BUSY");

    // An answer without a test id cannot be followed: the test is stopped and shown as failed.
    fake.on("start_mic_level_test", null);
    const stops = fake.callsOf("stop_mic_level_test").length;
    fireEvent.click(screen.getByRole("button", { name: "Test" }));
    await flush();
    expect(screen.getByText("Could not open the microphone. Check the permission in System Settings.")).toBeInTheDocument();
    expect(fake.callsOf("stop_mic_level_test").length).toBe(stops + 1);
  });

  it("stops a running test on unmount and when the page is hidden", async () => {
    const { fake } = native();
    const view = await mount();
    fireEvent.click(screen.getByRole("button", { name: "Test" }));
    await flush();
    stubProperty(document, "visibilityState", { get: () => "hidden" });
    act(() => void document.dispatchEvent(new Event("visibilitychange")));
    await flush();
    expect(fake.callsOf("stop_mic_level_test")).toHaveLength(1);
    stubProperty(document, "visibilityState", { get: () => "visible" });
    fireEvent.click(screen.getByRole("button", { name: "Test" }));
    await flush();
    view.unmount();
    await flush();
    expect(fake.callsOf("stop_mic_level_test")).toHaveLength(2);
  });
});
