// Browser test of the main window's shell on the built page: layout, the collapsed sidebar across
// a reload, the settings tabs by keyboard, the window buttons, a dialog raised by a dictation
// (focus returns where it was) and a recovery draft that follows every page. The page runs in
// headless Chromium over a scripted native side (commands answered from a table, events delivered
// by the test, every call recorded); every host but the served build is blocked.
//
// Run on its own with `node tests/browser/main-window.browser.mjs` after a build; PELZAN_DIST points
// at another build directory.
import { existsSync, readFileSync, statSync } from "node:fs";
import { createServer } from "node:http";
import { extname, join, normalize, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const CHROMIUM = process.env.PELZAN_CHROMIUM ?? "/usr/bin/chromium";
const FLAGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--no-first-run",
];
const here = fileURLToPath(new URL(".", import.meta.url));
const dist = resolve(process.env.PELZAN_DIST ?? join(here, "../../dist"));

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".png": "image/png",
  ".woff": "font/woff",
  ".woff2": "font/woff2",
};

function serveDist() {
  const server = createServer((req, res) => {
    const url = new URL(req.url ?? "/", "http://127.0.0.1");
    let path = normalize(decodeURIComponent(url.pathname)).replace(/^\/+/, "");
    if (path === "" || path.endsWith("/")) path += "index.html";
    let file = join(dist, path);
    if (!file.startsWith(dist) || !existsSync(file) || !statSync(file).isFile()) file = join(dist, "index.html");
    res.writeHead(200, { "content-type": TYPES[extname(file)] ?? "application/octet-stream" });
    res.end(readFileSync(file));
  });
  return new Promise((done) => server.listen(0, "127.0.0.1", () => done(server)));
}

// Installed before the page's scripts: the object the native window injects, answering from
// `window.__answers` ({error} rejects), keeping subscriptions and recording every call.
function scriptedNative() {
  window.__calls = [];
  window.__answers = {
    load_config: {
      config: {
        scenes: [{ id: "s1", name: "Default", enabled: true, promptType: "" }],
        models: [{ id: "qwen3-asr-1.7b", name: "Qwen3 ASR" }],
        globalModelConfig: { asrModel: { modelId: "qwen3-asr-1.7b", quantization: "Q5_K_M" } },
        checkUpdates: false,
      },
      versionMatches: true,
    },
    load_history: [],
    pelzan_auth_status: { loggedIn: false },
    check_model_exists_cmd: true,
    "plugin:window|is_maximized": false,
  };
  const subscriptions = new Map();
  let nextId = 1;
  window.__deliver = (event, payload) => {
    for (const s of subscriptions.values()) {
      if (s.event === event) window.__PELZAN_BRIDGE__.runCallback?.(s.handler, { event, id: s.id, payload });
    }
  };
  window.__PELZAN_BRIDGE__ = {
    label: "main",
    invoke(cmd, args) {
      window.__calls.push({ cmd, args });
      switch (cmd) {
        case "plugin:event|listen": {
          const id = nextId++;
          subscriptions.set(id, { id, event: args.event, handler: args.handler });
          return Promise.resolve(id);
        }
        case "plugin:event|unlisten":
          subscriptions.delete(args.eventId);
          return Promise.resolve(null);
        case "plugin:event|emit":
          return Promise.resolve(null);
        case "plugin:event|emit_to":
          if (args.target?.label === "main") window.__deliver(args.event, args.payload);
          return Promise.resolve(null);
      }
      const answer = window.__answers[cmd];
      if (answer && typeof answer === "object" && Object.keys(answer).length === 1 && "error" in answer) {
        return Promise.reject(answer.error);
      }
      return Promise.resolve(answer === undefined ? null : answer);
    },
  };
}

const results = [];
async function check(name, body) {
  try {
    await body();
    results.push(true);
    console.log(`  ok    ${name}`);
  } catch (error) {
    results.push(false);
    console.log(`  FAIL  ${name}\n        ${String(error?.stack ?? error).split("\n").join("\n        ")}`);
  }
}

function expectEqual(actual, expected, what) {
  const a = JSON.stringify(actual);
  const e = JSON.stringify(expected);
  if (a !== e) throw new Error(`${what}: expected ${e}, got ${a}`);
}

async function waitFor(page, predicate, arg, what) {
  try {
    await page.waitForFunction(predicate, arg, { timeout: 5000 });
  } catch {
    throw new Error(`timed out waiting for ${what}`);
  }
}

const callsOf = (page, cmd) => page.evaluate((c) => window.__calls.filter((x) => x.cmd === c).map((x) => x.args), cmd);

async function main() {
  if (!existsSync(join(dist, "index.html"))) throw new Error(`no build in ${dist}; run npm run build first`);
  if (!existsSync(CHROMIUM)) {
    console.log(`main window browser tests skipped: ${CHROMIUM} is not installed`);
    console.log("0 passed, 0 failed, 1 skipped");
    return 0;
  }
  const server = await serveDist();
  const origin = `http://127.0.0.1:${server.address().port}`;
  const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: FLAGS });
  const problems = [];
  try {
    const context = await browser.newContext({ locale: "zh-CN", colorScheme: "light", viewport: { width: 1200, height: 820 } });
    await context.route("**/*", (route) =>
      route.request().url().startsWith(`${origin}/`) ? route.continue() : route.abort("blockedbyclient"),
    );
    await context.addInitScript(scriptedNative);
    const page = await context.newPage();
    page.on("pageerror", (e) => problems.push(e.message));
    await page.goto(`${origin}/index.html`, { waitUntil: "load" });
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
      await page.evaluate(() => (window.__answers.check_model_exists_cmd = false));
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

    await check("the page reports no error", async () => expectEqual(problems, [], "page errors"));
    await context.close();
  } finally {
    await browser.close();
    server.close();
  }
  const passed = results.filter(Boolean).length;
  const failed = results.length - passed;
  console.log(`${passed} passed, ${failed} failed`);
  return failed === 0 ? 0 : 1;
}

main().then(
  (code) => process.exit(code),
  (error) => {
    console.error(error);
    console.log("0 passed, 1 failed");
    process.exit(1);
  },
);
