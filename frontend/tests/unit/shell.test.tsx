import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { i18n } from "../../src/i18n";
import { MainApp } from "../../src/main/MainApp";
import { PermissionPrompt } from "../../src/main/shell/PermissionPrompt";
import { invalidateHistoryCache } from "../../src/main/services/history";
import { localDate } from "../../src/main/shell/updateCheck";
import { FakeNative } from "../support/fakeNative";
import { stubProperty } from "../support/stubs";
import { setReducedMotion, useFakeClock } from "./timers";

const CONFIG = {
  scenes: [{ id: "s1", name: "Default", enabled: true, promptType: "lightPolish" }],
  models: [{ id: "qwen3-asr-1.7b", name: "Qwen3 ASR" }],
  globalModelConfig: { asrModel: { modelId: "qwen3-asr-1.7b", quantization: "Q5_K_M" } },
  checkUpdates: true,
  tutorialCompleted: false,
};

function nativeSide(config: Record<string, unknown> = CONFIG) {
  const native = new FakeNative().install();
  for (const cmd of [
    "log_from_frontend",
    "update_tray_menu",
    "preinit_audio_capture",
    "save_config",
    "show_float_panel",
    "hide_float_panel",
    "start_vad_recording",
    "register_esc_cancel",
    "unregister_esc_cancel",
    "record_performance",
    "check_for_updates_v2",
    "claim_web_mic",
    "release_web_mic",
    "check_accessibility_permission",
    "pelzan_polish_stream_cancel",
  ]) {
    native.on(cmd, null);
  }
  return native
    .on("load_config", { config, versionMatches: true })
    .on("load_history", [{ id: "h0", timestamp: 1, content: "old", duration: 1, wordCount: 1 }])
    .on("pelzan_auth_status", { loggedIn: true, email: " zoe@example.com " })
    .on("check_model_exists_cmd", true)
    .on("check_signature_changed", { decision: null, cleared: false, regrant: false })
    .on("get_update_state", { lastCheckDate: "", remindCountToday: 0 })
    .on("get_app_version", "0.2.55")
    .on("pelzan_notify_update", true)
    .on("history_audio_ticket", null)
    .on("stop_vad_recording", { text: "lost words", failure: null, finalMs: 100 })
    .on("add_history_record", (args) => ({ id: "h9", ...args }));
}

async function flush(ms = 0): Promise<void> {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

async function mount(native: FakeNative) {
  const view = render(<MainApp />);
  await flush();
  await flush();
  return { native, view };
}

const emitted = (native: FakeNative, event: string) => native.callsOf("plugin:event|emit").filter((c) => c.args.event === event);

beforeEach(async () => {
  for (const level of ["info", "debug", "warn", "error"] as const) vi.spyOn(console, level).mockImplementation(() => {});
  useFakeClock();
  // Midday, local time: a test that waits a few seconds must not cross midnight (the day's
  // update reminders are counted by the local date).
  vi.setSystemTime(new Date(2026, 2, 6, 12, 0, 0));
  setReducedMotion(true);
  invalidateHistoryCache();
  await i18n.changeLanguage("en");
});

describe("start-up", () => {
  it("shows the loading layout, then the full layout and app-ready once both loads succeeded", async () => {
    const native = nativeSide();
    const config = native.deferred("load_config");
    render(<MainApp />);
    await flush();
    expect(screen.getByRole("status")).toHaveTextContent("Loading…");
    expect(screen.queryByRole("list", { name: "Main navigation" })).toBeNull();
    expect(emitted(native, "app-ready")).toEqual([]);
    config.resolve({ config: CONFIG, versionMatches: false });
    await flush();
    await flush();
    expect(screen.getByRole("list", { name: "Main navigation" })).toBeInTheDocument();
    expect(emitted(native, "app-ready")).toHaveLength(1);
    expect(native.callsOf("preinit_audio_capture").length).toBeGreaterThan(0);
    expect(screen.getByText(/restored the defaults/)).toBeInTheDocument();
  });

  it("sends no app-ready when the history cannot be loaded, yet shows the full layout", async () => {
    const native = nativeSide().fail("load_history", "database is locked");
    await mount(native);
    expect(screen.getByRole("list", { name: "Main navigation" })).toBeInTheDocument();
    expect(emitted(native, "app-ready")).toEqual([]);
  });

  it("tells of a damaged history file kept aside once, and loads the new history", async () => {
    const native = nativeSide();
    await mount(native);
    const loads = native.callsOf("load_history").length;
    act(
      () =>
        void native.deliver("history-db-set-aside", {
          path: "/d/history.db",
          keptAs: "/d/history.db.damaged-20261217-180000",
          error: "Failed to init database schema: file is not a database",
        }),
    );
    await flush();
    expect(screen.getByText("The dictation history could not be read")).toBeInTheDocument();
    expect(screen.getByText(/kept it as \/d\/history\.db\.damaged-20261217-180000/)).toBeInTheDocument();
    expect(native.callsOf("load_history").length).toBe(loads + 1);
    const lines = native.callsOf("log_from_frontend").filter((c) => String(c.args.message).includes("it was kept as"));
    expect(lines).toHaveLength(1);
  });

  it.each([
    {
      event: "history-db-unusable",
      payload: { path: "/d/history.db", error: "Failed to open database: /d/history.db is a folder" },
      title: "The dictation history cannot be opened",
      text: /cannot open its history file \/d\/history\.db, so dictations are not recorded\. Move away or remove/,
      line: "/d/history.db cannot be opened",
    },
    {
      event: "data-folder-full",
      payload: { path: "/d/User Data", error: "0 bytes free" },
      title: "Pelzan's data folder is full",
      text: /no room left on the disk of \/d\/User Data, so Pelzan cannot save changes until there is room/,
      line: "/d/User Data is full (0 bytes free)",
    },
    {
      event: "data-folder-unusable",
      payload: {
        path: "/d/User Data/crash_reports",
        error: "/d/User Data/crash_reports is a folder of the user's own that this program may not open (mode 0000)",
        what: "crashReports",
      },
      title: "A folder of Pelzan's data cannot be used",
      text: /cannot use \/d\/User Data\/crash_reports, so no crash report is written until that path is fixed/,
      line: "/d/User Data/crash_reports cannot be used",
    },
    {
      event: "data-folder-unusable",
      payload: { path: "/d/User Data", error: "a link made by another account", what: "userData" },
      title: "A folder of Pelzan's data cannot be used",
      text: /cannot use \/d\/User Data, so nothing can be kept \(dictation history, settings, recordings\) until/,
      line: "/d/User Data cannot be used",
    },
    {
      event: "page-left",
      payload: { window: "float-panel" },
      title: "The floating panel stopped working",
      text: /ended again and again in a short time, so Pelzan stopped loading it\. It is loaded again at your next dictation/,
      line: "the floating panel's page ended again and again",
    },
    {
      event: "page-engine-refused",
      payload: { path: "/opt/pelzan/web-extensions", error: "/opt/pelzan/web-extensions is open to other users (mode 0775)" },
      title: "The floating panel's memory is not kept in bounds",
      text: /from \/opt\/pelzan\/web-extensions: that folder, .* The panel works, but its memory grows over a long run\. Set that folder's owner and modes/,
      line: "page engine was not loaded from /opt/pelzan/web-extensions (/opt/pelzan/web-extensions is open to other users (mode 0775))",
    },
  ])("tells of $event with what to do, also when the history could not be loaded", async ({ event, payload, title, text, line }) => {
    const native = nativeSide().fail("load_history", "Failed to open database: /d/history.db is a folder");
    await mount(native);
    expect(native.callsOf("plugin:event|listen").some((c) => c.args.event === event)).toBe(true);
    act(() => void native.deliver(event, payload));
    await flush();
    expect(screen.getByText(title)).toBeInTheDocument();
    expect(screen.getByText(text)).toBeInTheDocument();
    const lines = native.callsOf("log_from_frontend").filter((c) => String(c.args.message).includes(line));
    expect(lines).toHaveLength(1);
  });

  it("tells once what works on a Wayland desktop, with the mechanisms the log names", async () => {
    const native = nativeSide();
    await mount(native);
    expect(native.callsOf("plugin:event|listen").some((c) => c.args.event === "desktop-session")).toBe(true);
    const gnome = { kind: "wayland", desktop: "GNOME", trigger: "xwayland-only", paste: "clipboard-only", limitation: "" };
    act(() => void native.deliver("desktop-session", { ...gnome, notice: true }));
    await flush();
    expect(screen.getByText("Dictation on this Wayland desktop (GNOME)")).toBeInTheDocument();
    expect(screen.getByText(/seen only while an X11 window .* has the focus\. .* In other windows it is copied instead/)).toBeInTheDocument();
    const lines = native.callsOf("log_from_frontend").filter((c) => String(c.args.message).includes("trigger xwayland-only, paste clipboard-only"));
    expect(lines).toHaveLength(1);
    // A page that loads again hears the facts, not the notice; and an X11-only payload is ignored.
    act(() => void native.deliver("desktop-session", { ...gnome, notice: false }));
    act(() => void native.deliver("desktop-session", { kind: "x11" }));
    await flush();
    expect(screen.getAllByText("Dictation on this Wayland desktop (GNOME)")).toHaveLength(1);
  });

  it("relabels the tray on mount and after a language change", async () => {
    const native = nativeSide();
    await mount(native);
    await act(async () => {
      await i18n.changeLanguage("zh");
    });
    await flush();
    expect(native.callsOf("update_tray_menu").map((c) => (c.args.labels as { quit: string }).quit)).toEqual([
      "Quit Pelzan",
      "退出 Pelzan",
    ]);
  });
});

describe("navigation", () => {
  it("follows navigate-to for settings, skills and account and ignores the recorder", async () => {
    const native = nativeSide();
    await mount(native);
    const current = () => document.querySelector(".pz-stage")?.getAttribute("data-page");
    act(() => void native.deliver("navigate-to", "settings"));
    expect(current()).toBe("settings");
    expect(screen.getByRole("tab", { name: "System" })).toHaveAttribute("aria-selected", "true");
    expect(screen.getByRole("tabpanel", { name: "System" })).toBeInTheDocument();
    expect(screen.queryByText("nav.settingsSubtitle")).toBeNull();
    act(() => void native.deliver("navigate-to", "recorder"));
    expect(current()).toBe("settings");
    act(() => void native.deliver("navigate-to", "skills"));
    expect(current()).toBe("skills");
    fireEvent.click(screen.getByRole("button", { name: "Account: zoe@example.com" }));
    expect(current()).toBe("account");
  });

  it("keeps the sidebar collapsed across a restart of the page", async () => {
    const native = nativeSide();
    const { view } = await mount(native);
    fireEvent.click(screen.getByRole("button", { name: "Collapse sidebar" }));
    expect(localStorage.getItem("pelzan.sidebarCollapsed")).toBe("1");
    view.unmount();
    await mount(nativeSide());
    expect(screen.getByRole("button", { name: "Expand sidebar" })).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Home" })).toHaveAttribute("title", "Home");
  });

  it("returns home when experimental pages turn off while the memory library is shown", async () => {
    localStorage.setItem("pelzan.showExperimentalPanels", "1");
    await mount(nativeSide());
    fireEvent.click(screen.getByRole("button", { name: "Memory" }));
    expect(document.querySelector('[data-view="library"]')).not.toBeNull();
    localStorage.setItem("pelzan.showExperimentalPanels", "0");
    act(() => void window.dispatchEvent(new Event("pelzan:experimental-panels-changed")));
    expect(document.querySelector(".pz-stage")?.getAttribute("data-page")).toBe("home");
    expect(screen.queryByRole("button", { name: "Memory" })).toBeNull();
  });
});

describe("dictations the shell hosts", () => {
  it("keeps an undelivered dictation as a draft that can be edited, copied and dismissed", async () => {
    const native = nativeSide().fail("pelzan_deliver", "Clipboard unavailable");
    const writeText = vi.fn(async () => {});
    stubProperty(navigator, "clipboard", { value: { writeText } });
    await mount(native);
    act(() => void native.deliver("keyhook:hold", { state: "down", source: "keyboard", timestamp: 0 }));
    await flush(800);
    act(() => void native.deliver("keyhook:hold", { state: "up", source: "keyboard", timestamp: 0 }));
    await flush(500);
    await flush(500);

    const draft = screen.getByRole("region", { name: "Not delivered" });
    expect(within(draft).getByText(/didn’t insert this draft/)).toBeInTheDocument();
    const text = within(draft).getByRole("textbox");
    expect(text).toHaveValue("lost words");
    fireEvent.change(text, { target: { value: "found words" } });
    fireEvent.click(within(draft).getByRole("button", { name: "Copy draft" }));
    await flush();
    expect(writeText).toHaveBeenCalledWith("found words");
    expect(screen.getByText("Copied")).toBeInTheDocument();
    fireEvent.click(within(draft).getByRole("button", { name: "Dismiss" }));
    expect(screen.queryByRole("region", { name: "Not delivered" })).toBeNull();
  });

  // A first start without the shipped model: no model was ever active, so the hold has no name
  // of its own. A catalogue entry this build cannot run leaves only a reinstall, told on the home
  // page and at the hold, with nothing offered to download; a runnable one is downloaded.
  const BUILT_IN_ENTRY = { id: "qwen3-asr-1.7b", name: "Qwen3 ASR 1.7B", downloadUrls: [{ name: "a", url: "u" }] };
  it.each([
    {
      language: "en",
      runnable: false,
      title: "Speech model missing",
      text: "The speech model that comes with Pelzan is missing. Reinstall Pelzan to bring it back.",
      button: "OK",
    },
    {
      language: "zh",
      runnable: false,
      title: "语音模型缺失",
      text: "Pelzan 自带的语音模型缺失，请重新安装 Pelzan 以恢复。",
      button: "好的",
    },
    { language: "en", runnable: true, title: "Model not downloaded", text: "Qwen3 ASR 1.7B isn't downloaded yet.", button: "Download" },
    { language: "zh", runnable: true, title: "模型未下载", text: "Qwen3 ASR 1.7B 还没有下载。", button: "去下载" },
  ])("a hold without the shipped model ($language, runnable $runnable)", async ({ language, runnable, title, text, button }) => {
    await i18n.changeLanguage(language);
    const native = nativeSide({ ...CONFIG, models: [], globalModelConfig: {}, tutorialCompleted: true })
      .on("pelzan_auth_status", { loggedIn: false })
      .on("check_model_exists_cmd", false)
      .on("get_asr_model_list", [
        { preset: { id: "other", name: "Other" } },
        runnable ? { preset: BUILT_IN_ENTRY } : { preset: BUILT_IN_ENTRY, runnable: false, architecture: "qwen3_asr" },
      ]);
    const download = native.deferred("download_model_with_source");
    await mount(native);
    await flush();
    // The start-up's own attempt: a runnable entry is fetched at once (here it fails to begin).
    expect(download.waiting).toBe(runnable ? 1 : 0);
    if (runnable) download.resolve({ success: false, modelId: "qwen3-asr-1.7b-Q5_K_M" });
    await flush();
    const notice = document.querySelector("[data-notice='built-in-missing']");
    if (runnable) expect(notice).toBeNull();
    else expect(notice).toHaveTextContent(text);

    for (let hold = 0; hold < 2; hold++) {
      act(() => void native.deliver("keyhook:hold", { state: "down", source: "keyboard", timestamp: 0 }));
      await flush(50);
      act(() => void native.deliver("keyhook:hold", { state: "up", source: "keyboard", timestamp: 0 }));
      await flush(50);
      const dialog = screen.getByRole(runnable ? "dialog" : "alertdialog", { name: title });
      expect(dialog).toHaveTextContent(text);
      expect(dialog.querySelector(".pz-confirm-message")?.textContent?.startsWith(text)).toBe(true);
      const buttons = within(dialog).getAllByRole("button").map((b) => b.textContent);
      if (runnable) {
        expect(buttons).toContain(button);
      } else {
        expect(buttons).toEqual([button]);
        expect(dialog).toHaveTextContent("qwen3_asr");
      }
      fireEvent.click(within(dialog).getByRole("button", { name: button }));
      await flush();
      expect(screen.queryByRole(runnable ? "dialog" : "alertdialog", { name: title })).toBeNull();
      if (!runnable) continue;
      // Download fetches the built-in model, announced.
      expect(download.waiting).toBe(1);
      expect(native.callsOf("download_model_with_source").at(-1)?.args.modelId).toBe("qwen3-asr-1.7b-Q5_K_M");
      // Told again while it still stands, the notice stands once.
      expect(screen.getAllByText(i18n.t("toast.asrModelDownloadStarted"))).toHaveLength(1);
      download.resolve({ success: false, modelId: "qwen3-asr-1.7b-Q5_K_M" });
      await flush();
    }
    if (!runnable) expect(native.callsOf("download_model_with_source")).toEqual([]);
    const told = native.callsOf("log_from_frontend").filter((c) => String(c.args.message).includes("model missing, told: "));
    expect(told.map((c) => String(c.args.message).split("told: ")[1])).toEqual(
      runnable ? [i18n.t("dialog.modelNotDownloadedDesc", { name: "Qwen3 ASR 1.7B" }), i18n.t("dialog.modelNotDownloadedDesc", { name: "Qwen3 ASR 1.7B" })] : [text, text],
    );
  });

  it.each([
    ["a first run, whose flow covers the home page, tells it once as a notice", false, 1],
    ["a later start leaves it to the home page", true, 0],
  ])("%s", async (_what, tutorialCompleted, notices) => {
    const native = nativeSide({ ...CONFIG, models: [], globalModelConfig: {}, tutorialCompleted })
      .on("check_model_exists_cmd", false)
      .on("get_asr_model_list", [{ preset: BUILT_IN_ENTRY, runnable: false, architecture: "qwen3_asr" }]);
    await mount(native);
    await flush();
    await flush();
    expect(screen.queryAllByText("Speech model missing").filter((e) => e.closest(".pz-toast"))).toHaveLength(notices);
    expect(document.querySelector("[data-notice='built-in-missing']")).not.toBeNull();
    const told = native.callsOf("log_from_frontend").filter((c) => String(c.args.message).includes("the shipped model is missing, told: "));
    expect(told).toHaveLength(notices);
  });

  it("a hold while the built-in model downloads says so, and offers nothing", async () => {
    const native = nativeSide({ ...CONFIG, models: [], globalModelConfig: {}, tutorialCompleted: true })
      .on("pelzan_auth_status", { loggedIn: false })
      .on("check_model_exists_cmd", false)
      .on("get_asr_model_list", [{ preset: BUILT_IN_ENTRY }]);
    const download = native.deferred("download_model_with_source");
    await mount(native);
    await flush();
    expect(download.waiting).toBe(1);
    act(() => void native.deliver("keyhook:hold", { state: "down", source: "keyboard", timestamp: 0 }));
    await flush(50);
    expect(screen.queryByRole("dialog", { name: "Model not downloaded" })).toBeNull();
    expect(screen.getByText("Qwen3 ASR 1.7B is still downloading")).toBeInTheDocument();
    expect(download.waiting).toBe(1);
  });

  it("opens the memory dialog when a model load runs out of memory", async () => {
    const native = nativeSide();
    await mount(native);
    act(
      () =>
        void native.deliver("asr-model-load-failed", {
          modelId: "qwen3-asr-1.7b-Q5_K_M",
          error: "MEMORY_INSUFFICIENT: 需要约 2400MB 内存，当前可用 800MB",
        }),
    );
    await flush();
    const dialog = screen.getByRole("alertdialog", { name: "Not enough memory" });
    expect(dialog).toHaveTextContent("This model needs about 2400MB of memory");
    expect(dialog).toHaveTextContent("System currently has only 800MB available");
    fireEvent.click(within(dialog).getByRole("button", { name: "OK" }));
    expect(screen.queryByRole("alertdialog", { name: "Not enough memory" })).toBeNull();
  });
});

describe("background update checks", () => {
  const update = { version: "0.3.0", currentVersion: "0.2.55", notes: "", url: "u", signature: "s" };

  it("never shows an update entry with checkUpdates off", async () => {
    const native = nativeSide({ ...CONFIG, checkUpdates: false }).on("check_for_updates_v2", update);
    await mount(native);
    await flush(3000);
    expect(native.callsOf("check_for_updates_v2")).toEqual([]);
    expect(screen.queryByText("Update to 0.3.0")).toBeNull();
  });

  it("shows the entry and notifies a version once; a focus within a minute checks nothing more", async () => {
    const native = nativeSide().on("check_for_updates_v2", update);
    await mount(native);
    await flush(3000);
    expect(screen.getByText("Update to 0.3.0")).toBeInTheDocument();
    expect(native.callsOf("pelzan_notify_update").map((c) => c.args)).toEqual([
      { title: "Pelzan update available", body: "0.3.0 is ready. Click “Update to 0.3.0” in the sidebar to install." },
    ]);
    expect(localStorage.getItem("pelzan.notifiedUpdateVersion")).toBe("0.3.0");
    act(() => void window.dispatchEvent(new Event("focus")));
    act(() => void window.dispatchEvent(new Event("focus")));
    await flush();
    expect(native.callsOf("check_for_updates_v2")).toHaveLength(1);
    await flush(60_000);
    act(() => void window.dispatchEvent(new Event("focus")));
    await flush();
    expect(native.callsOf("check_for_updates_v2")).toHaveLength(2);
    expect(native.callsOf("pelzan_notify_update")).toHaveLength(1);
  });

  it("does not notify on a day that already counts three reminders", async () => {
    const today = localDate(Date.now());
    const native = nativeSide()
      .on("check_for_updates_v2", update)
      .on("get_update_state", { lastCheckDate: today, remindCountToday: 3 });
    await mount(native);
    await flush(3000);
    expect(screen.getByText("Update to 0.3.0")).toBeInTheDocument();
    expect(native.callsOf("pelzan_notify_update")).toEqual([]);
  });

  it("counts the day's reminders by the local date, also east of UTC", async () => {
    const zone = process.env.TZ;
    process.env.TZ = "Asia/Tokyo";
    try {
      // 05:00 on the 7th in Tokyo, still the 6th in UTC: the native side stamped the 7th.
      vi.setSystemTime(new Date("2026-03-06T20:00:00Z"));
      expect(localDate(Date.now())).toBe("2026-03-07");
      const native = nativeSide()
        .on("check_for_updates_v2", update)
        .on("get_update_state", { lastCheckDate: "2026-03-07", remindCountToday: 3 });
      await mount(native);
      await flush(3000);
      expect(screen.getByText("Update to 0.3.0")).toBeInTheDocument();
      expect(native.callsOf("pelzan_notify_update")).toEqual([]);
    } finally {
      if (zone === undefined) delete process.env.TZ;
      else process.env.TZ = zone;
    }
  });
});

describe("the microphone permission prompt", () => {
  function permissionState(state: PermissionState) {
    stubProperty(navigator, "permissions", { value: { query: vi.fn(async () => ({ state })) } });
  }

  it("is not checked before the onboarding is complete, and not shown when granted", async () => {
    permissionState("denied");
    await mount(nativeSide());
    expect(screen.queryByRole("dialog", { name: "Microphone access" })).toBeNull();
    permissionState("granted");
    await mount(nativeSide({ ...CONFIG, tutorialCompleted: true }));
    expect(screen.queryByRole("dialog", { name: "Microphone access" })).toBeNull();
  });

  it("opens as denied, offers the system settings and shows the failure when they cannot open", async () => {
    permissionState("denied");
    const native = nativeSide({ ...CONFIG, tutorialCompleted: true }).fail("plugin:opener|open_url", "not allowed");
    await mount(native);
    const dialog = screen.getByRole("dialog", { name: "Microphone access" });
    fireEvent.click(within(dialog).getByRole("button", { name: "Open system settings" }));
    await flush();
    expect(native.callsOf("plugin:opener|open_url").map((c) => c.args)).toEqual([{ url: "ms-settings:privacy-microphone" }]);
    expect(within(dialog).getByRole("alert")).toHaveTextContent("Couldn’t open Settings.");
  });

  it("a refused request turns the button into the settings button; a second failure shakes the error again", async () => {
    permissionState("prompt");
    let allow = false;
    const getUserMedia = vi.fn(async () => {
      if (!allow) throw new DOMException("denied", "NotAllowedError");
      return { getTracks: () => [] };
    });
    stubProperty(navigator, "mediaDevices", { value: { getUserMedia } });
    nativeSide().fail("plugin:opener|open_url", "no");
    const onGranted = vi.fn();
    const onClose = vi.fn();
    const { rerender } = render(<PermissionPrompt isOpen onClose={onClose} onGranted={onGranted} />);
    await flush();
    const dialog = screen.getByRole("dialog", { name: "Microphone access" });
    fireEvent.click(within(dialog).getByRole("button", { name: "Allow" }));
    await flush();
    expect(within(dialog).getByRole("alert")).toHaveTextContent("Turn it on in Settings > Privacy > Microphone");
    const first = within(dialog).getByRole("alert").firstElementChild;
    fireEvent.click(within(dialog).getByRole("button", { name: "Open system settings" }));
    await flush();
    const second = within(dialog).getByRole("alert").firstElementChild;
    expect(second).not.toBe(first);
    expect(Number(second?.getAttribute("data-shake"))).toBe(Number(first?.getAttribute("data-shake")) + 1);
    expect(onClose).not.toHaveBeenCalled();

    allow = true;
    rerender(<PermissionPrompt isOpen={false} onClose={onClose} onGranted={onGranted} />);
    rerender(<PermissionPrompt isOpen onClose={onClose} onGranted={onGranted} />);
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "Allow" }));
    await flush();
    expect(onGranted).toHaveBeenCalledTimes(1);
    expect(onClose).toHaveBeenCalledTimes(1);
  });
});
