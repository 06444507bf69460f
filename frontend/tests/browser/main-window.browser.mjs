// Browser test of the main window's shell on the built page: layout, the collapsed sidebar across
// a reload, the settings tabs by keyboard, the window buttons, a dialog raised by a dictation
// (focus returns where it was) and a recovery draft that follows every page. The page runs in
// headless Chromium over a scripted native side (commands answered from a table, events delivered
// by the test, every call recorded); every host but the served build is blocked.
//
// Run on its own with `node tests/browser/main-window.browser.mjs` after a build; PELZAN_DIST points
// at another build directory.
import { callsOf, expectEqual, MAIN_WINDOW_ANSWERS, runSuite, waitFor } from "./harness.mjs";

const options = { locale: "zh-CN", answers: { ...MAIN_WINDOW_ANSWERS, pelzan_auth_status: { loggedIn: false } } };

runSuite("main window browser tests", options, async ({ page, check }) => {
  await page.getByRole("list", { name: "主导航" }).waitFor();

  await check("the shell lays out title bar, sidebar and stage and announces app-ready", async () => {
    const layout = await page.evaluate(() => {
      const box = (sel) => document.querySelector(sel)?.getBoundingClientRect();
      const bar = box(".pz-titlebar");
      const side = box(".pz-sidebar");
      const stage = box(".pz-stage");
      return {
        bar: bar && bar.height > 0 && bar.width === innerWidth,
        sideWidth: side?.width,
        stageRight: stage && stage.left >= side.right && stage.right <= innerWidth,
        stageBelowBar: stage && stage.top >= bar.bottom,
        nav: [...document.querySelectorAll('[aria-label="主导航"] button')].map((b) => b.dataset.page),
      };
    });
    expectEqual(layout, { bar: true, sideWidth: 216, stageRight: true, stageBelowBar: true, nav: ["home", "digital-twin", "dictionary", "memory", "skills"] }, "layout");
    const readies = await page.evaluate(() => window.__calls.filter((c) => c.cmd === "plugin:event|emit" && c.args.event === "app-ready").length);
    expectEqual(readies, 1, "app-ready events");
  });

  await check("the window buttons and the drag region reach the window module", async () => {
    await page.getByRole("button", { name: "最小化" }).click();
    await page.getByRole("button", { name: "最大化" }).click();
    const bar = await page.locator(".pz-titlebar").boundingBox();
    await page.mouse.move(bar.x + 200, bar.y + bar.height / 2);
    await page.mouse.down();
    await page.mouse.up();
    await waitFor(page, () => window.__calls.some((c) => c.cmd === "plugin:window|start_dragging"), undefined, "start_dragging");
    const windowCalls = await page.evaluate(() => window.__calls.filter((c) => c.cmd.startsWith("plugin:window|")));
    expectEqual(
      windowCalls.map((c) => c.cmd.split("|")[1]),
      ["minimize", "is_maximized", "maximize", "start_dragging"],
      "window commands",
    );
    expectEqual(windowCalls[0].args, { label: "main" }, "arguments");
  });

  await check("the settings tabs move by keyboard and carry their panel", async () => {
    await page.getByRole("button", { name: "设置" }).click();
    const system = page.getByRole("tab", { name: "系统" });
    await system.focus();
    await page.keyboard.press("ArrowRight");
    await waitFor(page, () => document.activeElement?.getAttribute("aria-selected") === "true" && document.activeElement.textContent === "连接", undefined, "the connections tab to take the focus");
    await page.getByRole("tabpanel", { name: "连接" }).waitFor();
  });

  await check("a dialog raised by a dictation returns the focus where it was when it closes", async () => {
    await page.evaluate(() => {
      window.__answers.check_model_exists_cmd = false;
      // The catalogue has the built-in model to download, so the dialog offers it.
      window.__answers.get_asr_model_list = [{ preset: { id: "qwen3-asr-1.7b", name: "Qwen3 ASR", downloadUrls: [{ name: "a", url: "u" }] } }];
    });
    const home = page.getByRole("button", { name: "首页" });
    await home.click();
    await home.focus();
    await page.evaluate(() => window.__deliver("keyhook:hold", { state: "down", source: "keyboard", timestamp: 0 }));
    const dialog = page.getByRole("dialog", { name: "模型未下载" });
    await dialog.waitFor();
    await page.evaluate(() => window.__deliver("keyhook:hold", { state: "up", source: "keyboard", timestamp: 0 }));
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    await waitFor(page, () => document.activeElement?.dataset.page === "home", undefined, "the focus back on the home entry");
    expectEqual((await callsOf(page, "hide_float_panel")).map((a) => a.reason), ["model-not-found"], "hide reasons");
    expectEqual(await callsOf(page, "start_vad_recording"), [], "recordings started");
    await page.evaluate(() => (window.__answers.check_model_exists_cmd = true));
  });

  await check("an undelivered dictation stays as a draft on every page", async () => {
    await page.evaluate(() => {
      window.__answers.stop_vad_recording = { text: "没有送达的话", failure: null, finalMs: 10 };
      window.__answers.pelzan_deliver = { error: "Clipboard unavailable" };
      window.__answers.add_history_record = { id: "h1", content: "没有送达的话", timestamp: 1, duration: 1, wordCount: 6 };
      window.__deliver("keyhook:hold", { state: "down", source: "keyboard", timestamp: 0 });
    });
    await waitFor(page, () => window.__calls.some((c) => c.cmd === "start_vad_recording"), undefined, "the recording");
    await page.waitForTimeout(400);
    await page.evaluate(() => window.__deliver("keyhook:hold", { state: "up", source: "keyboard", timestamp: 0 }));
    const draft = page.getByRole("region", { name: "未送达的文字" });
    await draft.waitFor();
    await page.getByRole("button", { name: "设置" }).click();
    await draft.waitFor();
    const place = await page.evaluate(() => {
      const content = document.querySelector(".pz-content");
      return content.firstElementChild?.classList.contains("pz-drafts") && document.querySelector(".pz-draft-text").value;
    });
    expectEqual(place, "没有送达的话", "draft at the top of the content");
    await draft.getByRole("button", { name: "关闭" }).click();
    await draft.waitFor({ state: "detached" });
  });

  await check("a collapsed sidebar stays collapsed after the page restarts", async () => {
    await page.getByRole("button", { name: "收起侧栏" }).click();
    await waitFor(page, () => document.querySelector(".pz-sidebar")?.getBoundingClientRect().width === 60, undefined, "the narrow sidebar");
    await page.reload({ waitUntil: "load" });
    await page.getByRole("button", { name: "展开侧栏" }).waitFor();
    const state = await page.evaluate(() => ({
      stored: localStorage.getItem("pelzan.sidebarCollapsed"),
      width: document.querySelector(".pz-sidebar").getBoundingClientRect().width,
      tooltip: document.querySelector('[data-page="home"]').getAttribute("title"),
    }));
    expectEqual(state, { stored: "1", width: 60, tooltip: "首页" }, "collapsed state");
  });
});
