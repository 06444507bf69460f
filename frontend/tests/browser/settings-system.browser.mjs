// Browser test of the settings view's System tab on the built main window: the whole tab from a
// fixture configuration, walked by keyboard alone, with every host but the served build blocked.
// What is checked is what a person sees and hears from a screen reader: the sections, the rows in
// order with their values, the focus order, and the stores each change reaches.
//
// Run on its own with `node tests/browser/settings-system.browser.mjs` after a build.
import { callsOf, expectEqual, MAIN_WINDOW_ANSWERS, runSuite, waitFor } from "./harness.mjs";

const MODEL = "qwen3-asr-1.7b";
const CONFIG = {
  ...MAIN_WINDOW_ANSWERS.load_config.config,
  modelLanguagePrefs: { [MODEL]: "yue", "other-model": "ja" },
  outputScript: "zh-TW",
  autoStart: true,
  checkUpdates: false,
  defaultMicrophone: "",
};

const ANSWERS = {
  load_config: { config: CONFIG, versionMatches: true },
  get_asr_model_list: [{ preset: { id: MODEL, name: "Qwen3 ASR", languages: ["en", "zh", "yue"] } }],
  pelzan_get_settings: { cjkAsciiSpacing: "space", punctuationStyle: "full", lowLatencyPreroll: true, holdTrigger: "fn" },
  list_native_microphones: {
    devices: [{ name: "USB Audio", isDefault: true }, { name: "Built-in Mic", isDefault: false }],
    selected: "Desk Mic",
    selectedAvailable: false,
    effective: "USB Audio",
  },
  start_mic_level_test: { testId: 4, device: "USB Audio", fellBack: false, maxSecs: 15 },
  get_log_dir_path: "/home/zoe/.local/share/pelzan/logs",
};

/** The rows a person sees (closed regions left out), each with its shown value. */
const visibleRows = (page) =>
  page.evaluate(() =>
    [...document.querySelectorAll('[data-view="settings-system"] .pz-settings-row')]
      .filter((row) => !row.closest("[inert]"))
      .map((row) => {
        const title = row.querySelector(".pz-settings-row-title")?.textContent ?? "";
        const controls = row.querySelector(".pz-settings-row-controls");
        let value = null;
        const select = controls?.querySelector(".pz-select-button");
        const toggle = controls?.querySelector('[role="switch"]');
        const pressed = controls?.querySelector('[aria-pressed="true"]');
        const caps = controls?.querySelectorAll("kbd");
        if (select) value = select.textContent;
        else if (toggle) value = toggle.getAttribute("aria-checked") === "true" ? "on" : "off";
        else if (pressed) value = pressed.textContent;
        else if (caps?.length) value = [...caps].map((k) => k.textContent).join("+");
        return [title, value];
      }),
  );

const focused = (page) =>
  page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body) return null;
    return el.getAttribute("aria-label") ?? el.textContent?.trim() ?? "";
  });

async function press(page, key, times = 1) {
  for (let i = 0; i < times; i++) await page.keyboard.press(key);
}

runSuite("settings system tab browser tests", { answers: ANSWERS }, async ({ page, origin, check }) => {
  const elsewhere = [];
  page.on("request", (r) => {
    if (!r.url().startsWith(`${origin}/`) && !r.url().startsWith("data:") && !r.url().startsWith("blob:")) elsewhere.push(r.url());
  });
  await page.evaluate(() => localStorage.setItem("pelzan.language", "en"));
  await page.reload({ waitUntil: "load" });
  // The preferences store keeps what is written and answers with it.
  await page.evaluate(() => {
    let stored = window.__answers.pelzan_get_settings;
    window.__answers.pelzan_get_settings = () => stored;
    window.__answers.pelzan_set_settings = (args) => (stored = args.settings);
  });
  await page.getByRole("button", { name: "Settings" }).first().focus();
  await page.keyboard.press("Enter");
  await page.getByRole("heading", { name: "System" }).waitFor();
  await waitFor(page, () => document.querySelector('[data-view="settings-system"] kbd') !== null, undefined, "the key caps");

  await check("the tab shows its sections and rows in order with the stored values", async () => {
    const sections = await page.locator(".pz-system-section-title").allTextContents();
    expectEqual(sections, ["Language & output", "Microphone & sound", "General"], "sections");
    expectEqual(
      await visibleRows(page),
      [
        ["Keyboard shortcut", "Right Ctrl"],
        ["Tap for hands-free", "on"],
        ["Language", "English"],
        ["Spoken language", "Cantonese"],
        ["Chinese script", "Traditional Chinese"],
        ["English spelling", "Follow the dictation"],
        ["CJK & English spacing", "Space"],
        ["Punctuation style", "Full"],
        ["Default microphone", "Desk Mic (not connected)"],
        ["Open at login", "on"],
        ["Check for updates automatically", "off"],
      ],
      "rows",
    );
    await page.getByText("Desk Mic is not connected. Dictation uses USB Audio for now.").waitFor();
    await page.getByText("Note: Auto-start requires adding an entry to the desktop's autostart folder. It will be removed when disabled.").waitFor();
    expectEqual(await page.getByRole("button", { name: "Advanced" }).getAttribute("aria-expanded"), "false", "Advanced closed");
  });

  await check("the Tab key walks the controls in reading order", async () => {
    await page.getByRole("switch", { name: "Tap for hands-free" }).focus();
    const order = [await focused(page)];
    for (let i = 0; i < 14; i++) {
      await press(page, "Tab");
      order.push(await focused(page));
    }
    expectEqual(
      order,
      [
        "Tap for hands-free",
        "Language",
        "Spoken language",
        "Chinese script",
        "English spelling",
        "Auto",
        "Space",
        "Compact",
        "Smart",
        "Full",
        "Minimal",
        "Default microphone",
        "Test",
        "Open at login",
        "Check for updates automatically",
      ],
      "focus order",
    );
  });

  await check("the spoken language changes by keyboard and the Chinese script row follows it", async () => {
    await page.getByRole("button", { name: "Spoken language" }).focus();
    await press(page, "ArrowDown");
    await waitFor(page, () => document.activeElement?.getAttribute("role") === "option", undefined, "the list");
    expectEqual(
      await page.getByRole("option").allTextContents(),
      ["Auto-detect", "Mandarin Chinese", "English", "Cantonese"],
      "options",
    );
    expectEqual(await focused(page), "Cantonese", "focus on the selected option");
    await press(page, "ArrowUp");
    await press(page, "Enter");
    expectEqual(await focused(page), "Spoken language", "focus back on the select");
    const saved = await callsOf(page, "save_config");
    expectEqual(saved.at(-1).config.modelLanguagePrefs, { [MODEL]: "en", "other-model": "ja" }, "saved languages");
    await waitFor(page, () => document.querySelector(".pz-collapsible[data-open='false'] [aria-label='Chinese script']") !== null, undefined, "Chinese script to close");

    await press(page, "ArrowDown");
    await waitFor(page, () => document.activeElement?.getAttribute("role") === "option", undefined, "the list");
    await press(page, "Home");
    await press(page, "Enter");
    const again = await callsOf(page, "save_config");
    expectEqual(again.at(-1).config.modelLanguagePrefs, { "other-model": "ja" }, "Auto leaves no entry for the model");
  });

  await check("spacing and open at login change by keyboard and reach their stores", async () => {
    await page.getByRole("button", { name: "Compact" }).focus();
    await press(page, "Enter");
    await waitFor(page, () => window.__calls.some((c) => c.cmd === "pelzan_set_settings"), undefined, "the preference write");
    const writes = await callsOf(page, "pelzan_set_settings");
    expectEqual(writes[0].settings.cjkAsciiSpacing, "none", "spacing written");
    expectEqual(writes[0].settings.punctuationStyle, "full", "other preferences kept");
    expectEqual(await page.getByRole("button", { name: "Compact" }).getAttribute("aria-pressed"), "true", "spacing shown");

    await page.getByRole("switch", { name: "Open at login" }).focus();
    await press(page, "Space");
    await waitFor(page, () => window.__calls.some((c) => c.cmd === "disable_autostart"), undefined, "disable_autostart");
    await waitFor(page, () => window.__calls.filter((c) => c.cmd === "save_config").at(-1)?.args.config.autoStart === false, undefined, "autoStart saved");

    await page.evaluate(() => (window.__answers.enable_autostart = { error: "Failed to write autostart entry" }));
    await press(page, "Space");
    await page.getByRole("alert").filter({ hasText: "Failed to set auto-start" }).waitFor();
    expectEqual(await page.getByRole("switch", { name: "Open at login" }).getAttribute("aria-checked"), "false", "old value back");
  });

  await check("the microphone test runs from the keyboard and keeps its verdict", async () => {
    await page.getByRole("button", { name: "Test" }).focus();
    await press(page, "Enter");
    await page.getByText("Listening on USB Audio. Nothing is recorded or sent; stops after 15 s.").waitFor();
    // The settings meter stays a thin strip beside the onboarding's bar chart of the same name.
    const strip = await page.getByRole("meter").evaluate((el) => el.getBoundingClientRect().height);
    expectEqual(strip, 6, "meter strip height");
    if (process.env.PELZAN_SHOTS) await page.screenshot({ path: `${process.env.PELZAN_SHOTS}/settings-mic.png` });
    await page.evaluate(() => {
      window.__deliver("mic-level-test", { testId: 4, rms: 0.1, peak: 0.3, rmsDb: -24 });
      window.__deliver("mic-level-test-ended", { testId: 4, reason: "timeout" });
    });
    await page.getByText("Sounds good.").waitFor();
    expectEqual(await page.getByRole("meter").count(), 0, "meter gone after the end");
    expectEqual(await page.getByRole("button", { name: "Test" }).count(), 1, "idle again");
  });

  await check("Advanced opens by keyboard with the pre-roll, the experimental switch and the log folder", async () => {
    await page.getByRole("button", { name: "Advanced" }).focus();
    await press(page, "Enter");
    await page.getByRole("switch", { name: "Low-latency pre-roll" }).waitFor();
    const rows = await visibleRows(page);
    expectEqual(rows.slice(-3), [["Low-latency pre-roll", "on"], ["Show Agents & Memory panels", "off"], ["Log directory", null]], "advanced rows");
    expectEqual(await page.getByText("/home/zoe/.local/share/pelzan/logs").getAttribute("title"), "/home/zoe/.local/share/pelzan/logs", "log path");

    await page.getByRole("switch", { name: "Show Agents & Memory panels" }).focus();
    await press(page, "Space");
    await page.locator('[data-page="library"]').first().waitFor();
    expectEqual(await page.evaluate(() => localStorage.getItem("pelzan.showExperimentalPanels")), "1", "stored switch");
    await press(page, "Tab");
    expectEqual(await focused(page), "Open folder", "focus on Open folder");
    await press(page, "Enter");
    await waitFor(page, () => window.__calls.some((c) => c.cmd === "open_log_dir"), undefined, "open_log_dir");
  });

  await check("the language select switches the interface by keyboard", async () => {
    await page.getByRole("button", { name: "Language", exact: true }).focus();
    await press(page, "ArrowDown");
    await waitFor(page, () => document.activeElement?.getAttribute("role") === "option", undefined, "the list");
    await press(page, "ArrowUp");
    await press(page, "Enter");
    await page.getByRole("heading", { name: "系统" }).waitFor();
    expectEqual(await page.evaluate(() => localStorage.getItem("pelzan.language")), "zh", "stored language");
    expectEqual(await focused(page), "界面语言", "focus stays on the select");
  });

  await check("no request went to another host", async () => expectEqual(elsewhere, [], "requests elsewhere"));
});
