// Browser test of the floating panel and the pick window on the built pages: each page runs in
// headless Chromium over a scripted native side (commands answered from a table, events delivered
// by the test, every call recorded), with the page clock paused so that timers and animation
// frames move only when the test says. Clip capture runs against Chromium's fake microphone fed
// from WAV files, in real time.
//
// Run on its own with `node tests/browser/surfaces.browser.mjs` after a build; PELZAN_DIST points
// at another build directory.
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { CHROMIUM, FLAGS, dist, pauseSoon, serveDist } from "./harness.mjs";

const here = fileURLToPath(new URL(".", import.meta.url));
const SPEECH_WAV = resolve(here, "../fixtures/speech_hello_16k.wav");

/** A 16-bit mono WAV of silence (the fake microphone loops it). */
function silentWav(path, rate, seconds) {
  const n = rate * seconds;
  const bytes = Buffer.alloc(44 + 2 * n);
  bytes.write("RIFF", 0, "ascii");
  bytes.writeUInt32LE(36 + 2 * n, 4);
  bytes.write("WAVEfmt ", 8, "ascii");
  bytes.writeUInt32LE(16, 16);
  bytes.writeUInt16LE(1, 20);
  bytes.writeUInt16LE(1, 22);
  bytes.writeUInt32LE(rate, 24);
  bytes.writeUInt32LE(rate * 2, 28);
  bytes.writeUInt16LE(2, 32);
  bytes.writeUInt16LE(16, 34);
  bytes.write("data", 36, "ascii");
  bytes.writeUInt32LE(2 * n, 40);
  writeFileSync(path, bytes);
}

// Installed in every page before its scripts: the scripted native side.
function installFakeNative(options) {
  const calls = [];
  const subscriptions = new Map();
  const answers = new Map(Object.entries(options.answers ?? {}));
  const held = new Map();
  let nextEventId = 100;
  const label = location.pathname.startsWith("/float") ? "float-panel" : location.pathname.startsWith("/pick") ? "pick" : "main";
  const bridge = {
    label,
    invoke(cmd, args) {
      calls.push({ cmd, args: JSON.parse(JSON.stringify(args ?? {})) });
      if (cmd === "plugin:event|listen") {
        const eventId = nextEventId++;
        subscriptions.set(eventId, { event: args.event, handler: args.handler });
        return Promise.resolve(eventId);
      }
      if (cmd === "plugin:event|unlisten") {
        subscriptions.delete(args.eventId);
        return Promise.resolve(null);
      }
      if (held.has(cmd)) return new Promise((resolve) => held.get(cmd).push(resolve));
      const answer = answers.get(cmd);
      if (answer && "error" in answer) return Promise.reject(answer.error);
      return Promise.resolve(answer ? answer.value : null);
    },
  };
  if (options.composited === false) bridge.composited = false;
  // The outline the native window is told (every call kept).
  const outlines = [];
  if (options.outline) {
    bridge.outline = (pieces) => {
      outlines.push(JSON.parse(JSON.stringify(pieces)));
      return Promise.resolve(null);
    };
  }
  window.__PELZAN_BRIDGE__ = bridge;
  window.__native = {
    calls,
    outlines,
    callsOf: (cmd) => calls.filter((c) => c.cmd === cmd),
    answer: (cmd, value) => answers.set(cmd, { value }),
    fail: (cmd, error) => answers.set(cmd, { error }),
    hold: (cmd) => held.set(cmd, []),
    release(cmd, value) {
      const waiting = held.get(cmd) ?? [];
      held.delete(cmd);
      for (const resolve of waiting) resolve(value);
    },
    deliver(event, payload) {
      let n = 0;
      for (const [id, sub] of subscriptions) {
        if (sub.event !== event) continue;
        n++;
        bridge.runCallback?.(sub.handler, { event, id, payload });
      }
      return n;
    },
  };
}

const results = [];
async function check(name, body) {
  try {
    await body();
    results.push({ name, ok: true });
    console.log(`  ok    ${name}`);
  } catch (error) {
    results.push({ name, ok: false });
    console.log(`  FAIL  ${name}\n        ${String(error?.stack ?? error).split("\n").join("\n        ")}`);
  }
}

function expectEqual(actual, expected, what) {
  const a = JSON.stringify(actual);
  const e = JSON.stringify(expected);
  if (a !== e) throw new Error(`${what}: expected ${e}, got ${a}`);
}

/** Polls the page (in real time) until the function answers something truthy. */
async function until(page, fn, arg, what, timeout = 5000) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    last = await page.evaluate(fn, arg);
    if (last) return last;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what} (last: ${JSON.stringify(last)})`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

const settle = () => new Promise((r) => setTimeout(r, 60));

/** Opens a page with the native side scripted, the page clock paused and the given media. */
async function openPage(
  browser,
  origin,
  path,
  { answers = {}, composited, outline, viewport, reducedMotion = "reduce", clock = true, microphone = true } = {},
) {
  const context = await browser.newContext({ locale: "zh-CN", colorScheme: "light", reducedMotion, viewport });
  await context.route("**/*", (route) =>
    route.request().url().startsWith(`${origin}/`) ? route.continue() : route.abort("blockedbyclient"),
  );
  if (microphone) await context.grantPermissions(["microphone"], { origin });
  await context.addInitScript(installFakeNative, { answers, composited, outline });
  const page = await context.newPage();
  const problems = [];
  page.on("pageerror", (e) => problems.push(e.message));
  if (clock) {
    const start = new Date("2026-03-05T09:00:00Z").getTime();
    await page.clock.install({ time: start });
    await pauseSoon(page, 1000);
  }
  await page.goto(`${origin}${path}`, { waitUntil: "load" });
  await until(page, () => window.__native.callsOf("plugin:event|listen").length > 0, null, "the first subscription");
  return { page, context, problems };
}

const deliver = (page, event, payload) => page.evaluate(([e, p]) => window.__native.deliver(e, p), [event, payload]);
const callsOf = (page, cmd) => page.evaluate((c) => window.__native.callsOf(c).map((x) => x.args), cmd);

// ---- floating panel ---------------------------------------------------------------------

const panelView = (page) => page.evaluate(() => document.querySelector(".float-root")?.getAttribute("data-view"));
const panelText = (page) => page.evaluate(() => document.querySelector('[data-testid="float-status"]')?.textContent ?? "");
const resizes = (page) => callsOf(page, "pelzan_surface_resize");

async function floatChecks(browser, origin) {
  const floatAnswers = {
    "plugin:window|outer_position": { value: { x: 200, y: 1600 } },
    "plugin:window|scale_factor": { value: 2 },
  };
  const open = () => openPage(browser, origin, "/float.html", { answers: floatAnswers, viewport: { width: 480, height: 240 } });
  const listening = { visible: true, status: "recording", session: 7 };
  // Waits for the view, then lets React and the observers settle.
  const toView = async (page, view) => {
    await until(page, (v) => document.querySelector(".float-root")?.getAttribute("data-view") === v, view, `view ${view}`);
    await settle();
  };

  await check("panel: a hide followed within 150 ms by a recording update stays visible", async () => {
    const { page, context } = await open();
    await deliver(page, "float-panel-update", listening);
    await toView(page, "listening");
    await deliver(page, "float-panel-hide", { reason: "workflow-complete" });
    await settle();
    await page.clock.runFor(100);
    await deliver(page, "float-panel-update", listening);
    await settle();
    await page.clock.runFor(500);
    await settle();
    expectEqual(await panelView(page), "listening", "view after the cancelled hide");
    const shell = await page.evaluate(() => getComputedStyle(document.querySelector(".float-shell")).opacity);
    expectEqual(shell, "1", "shell opacity after the cancelled fold");
    // Without a new update the same hide ends in the hidden view after 150 ms.
    await deliver(page, "float-panel-hide", { reason: "workflow-complete" });
    await settle();
    await page.clock.runFor(149);
    await settle();
    expectEqual(await panelView(page), "listening", "view 149 ms after the hide");
    await page.clock.runFor(1);
    await toView(page, "hidden");
    await context.close();
  });

  await check("panel: an unconfigured model shows nothing; errors carry their label, note and timer", async () => {
    const { page, context } = await open();
    await deliver(page, "float-panel-update", { visible: true, status: "transcribing" });
    await toView(page, "thinking");
    await deliver(page, "llm-error", { error: "LLM not configured", originalTextOutput: true });
    await settle();
    expectEqual(await panelView(page), "thinking", "view after an unconfigured-model error");
    const cases = [
      ["POLISH_TIMEOUT", true, "这次等得有点久", "已保留原话，可继续输入", 4000],
      ["connect ECONNREFUSED 127.0.0.1:11434", false, null, null, 2000],
      ["MODE_NEEDS_LLM", false, "请先登录 Pelzan 账户", "", 2000],
    ];
    for (const [error, kept, label, note, ms] of cases) {
      await deliver(page, "float-panel-update", { visible: true, status: "transcribing" });
      await deliver(page, "llm-error", { error, originalTextOutput: kept });
      await toView(page, "error");
      const shown = await page.evaluate(() => ({
        label: document.querySelector(".float-label")?.textContent,
        note: document.querySelector(".float-note")?.textContent ?? "",
      }));
      if (label !== null) expectEqual(shown, { label, note }, `error ${error}`);
      else if (!shown.label || !shown.note) throw new Error(`error ${error} shows ${JSON.stringify(shown)}`);
      await page.clock.runFor(ms - 1);
      await settle();
      expectEqual(await panelView(page), "error", `${error} just before ${ms} ms`);
      await page.clock.runFor(1);
      await toView(page, "hidden");
    }
    await deliver(page, "float-panel-update", { visible: true, status: "transcribing" });
    await deliver(page, "llm-error", { error: "POLISH_FAILED" });
    await toView(page, "error");
    await page.click(".float-dismiss");
    await toView(page, "hidden");
    await context.close();
  });

  await check("panel: the window grows at once and shrinks 300 ms later", async () => {
    const { page, context } = await open();
    await deliver(page, "float-panel-update", listening);
    await toView(page, "listening");
    expectEqual(await resizes(page), [{ width: 480, height: 76 }], "first size");
    await deliver(page, "pelzan-review-load", { text: "一\n二\n三\n四\n五\n六", raw: "", sceneId: "general", speechSecs: 2 });
    await toView(page, "review");
    for (let i = 0; i < 5; i++) {
      await page.clock.runFor(16);
      await settle();
    }
    const grown = (await resizes(page)).slice(1);
    expectEqual(grown, [{ width: 584, height: 192 }], "size for the card");
    expectEqual((await callsOf(page, "pelzan_card_focus")).length, 1, "card focus requests");
    await page.clock.runFor(600);
    await deliver(page, "pelzan-review-close", null);
    await toView(page, "done");
    await page.clock.runFor(299);
    await settle();
    expectEqual((await resizes(page)).length, 2, "sizes 299 ms after the card closed");
    await page.clock.runFor(1);
    await settle();
    expectEqual((await resizes(page)).at(-1), { width: 480, height: 76 }, "size after 300 ms");
    await context.close();
  });

  await check("panel: a press under 3 px opens sign-in and saves the position exactly once", async () => {
    const { page, context } = await open();
    await deliver(page, "float-panel-update", { visible: true, status: "signin" });
    await toView(page, "signin");
    const box = await page.locator('[data-testid="float-status-area"]').boundingBox();
    const x = box.x + box.width / 2;
    const y = box.y + box.height / 2;
    await page.mouse.move(x, y);
    await page.mouse.down();
    await page.mouse.move(x + 2, y);
    await page.mouse.up();
    await until(page, () => window.__native.callsOf("save_float_panel_position").length > 0, null, "the save");
    await settle();
    expectEqual((await callsOf(page, "save_float_panel_position")).length, 1, "saves after a click");
    expectEqual((await callsOf(page, "pelzan_open_signin")).length, 1, "sign-in requests");
    // The window origin is 200, 1600 physical at scale 2: 100, 800 logical.
    expectEqual(await callsOf(page, "plugin:window|set_position"), [{ value: { type: "Logical", x: 102, y: 800 } }], "placements");

    // A real drag places the window, saves once, and is no click.
    await page.mouse.move(x, y);
    await page.mouse.down();
    for (let dx = 10; dx <= 40; dx += 10) await page.mouse.move(x + dx, y + dx / 2);
    await page.mouse.up();
    await until(page, () => window.__native.callsOf("save_float_panel_position").length > 1, null, "the second save");
    await settle();
    expectEqual((await callsOf(page, "save_float_panel_position")).length, 2, "saves after the drag");
    expectEqual((await callsOf(page, "pelzan_open_signin")).length, 1, "sign-in requests after the drag");
    const last = (await callsOf(page, "plugin:window|set_position")).at(-1);
    expectEqual(last, { value: { type: "Logical", x: 140, y: 820 } }, "last placement");

    await page.dblclick('[data-testid="float-status-area"]');
    await until(page, () => window.__native.callsOf("reset_float_panel_position").length === 1, null, "the reset");
    await context.close();
  });

  await check("panel: the sign-in pill stays while hovered and hides 2.6 s after the pointer leaves", async () => {
    const { page, context } = await open();
    await deliver(page, "float-panel-update", { visible: true, status: "signin" });
    await toView(page, "signin");
    await page.hover('[data-testid="float-status-area"]');
    await page.clock.runFor(5000);
    await settle();
    expectEqual(await callsOf(page, "hide_float_panel"), [], "hides while hovered");
    await page.mouse.move(2, 2);
    await settle();
    await page.clock.runFor(2599);
    await settle();
    expectEqual(await callsOf(page, "hide_float_panel"), [], "hides 2,599 ms after leaving");
    await page.clock.runFor(1);
    await until(page, () => window.__native.callsOf("hide_float_panel").length === 1, null, "the hide");
    expectEqual(await callsOf(page, "hide_float_panel"), [{ reason: "signin-timeout" }], "hide request");
    await context.close();
  });

  await check("panel: the meter follows the voice level, logs the pill frame and shows copied notices", async () => {
    const { page, context } = await open();
    await deliver(page, "float-panel-update", listening);
    await toView(page, "listening");
    for (let i = 0; i < 20; i++) {
      await deliver(page, "voice-level", 0.178);
      await page.clock.runFor(16);
    }
    // Reduced motion: no wobble, so each bar is 3 + 13 × weight at full level.
    const bars = await page.evaluate(() => [...document.querySelectorAll(".float-meter i")].map((b) => parseFloat(b.style.height)));
    const full = [0.55, 0.88, 1, 0.88, 0.55].map((w) => 3 + 13 * w);
    if (bars.some((h, i) => Math.abs(h - full[i]) > 0.11)) throw new Error(`bar heights at full level: ${bars}`);
    await page.clock.runFor(1000);
    const rest = await page.evaluate(() => document.querySelectorAll(".float-meter i")[2].style.height);
    expectEqual(rest, "3px", "middle bar a second after the last level");
    const timing = (await callsOf(page, "log_from_frontend")).map((c) => c.message).filter((m) => m.includes("voice-timing"));
    if (timing.length !== 1 || !/^\[FloatPanel\] \[voice-timing\] session=7 event=pill_frame at_ms=\d+$/.test(timing[0])) {
      throw new Error(`timing lines: ${JSON.stringify(timing)}`);
    }
    await deliver(page, "pelzan-clipboard-copied", "uncertain");
    await toView(page, "copied");
    expectEqual(await panelText(page), "已复制。粘贴前请先检查原输入框。", "copied notice");
    await context.close();
  });

  await check("panel: the shell runs one shape animation at a time, timed by the width change", async () => {
    const { page, context } = await openPage(browser, origin, "/float.html", {
      answers: floatAnswers,
      viewport: { width: 480, height: 240 },
      reducedMotion: "no-preference",
    });
    // Record every animation started on the shell, so that the check does not race the timeline.
    await page.evaluate(() => {
      const animate = Element.prototype.animate;
      window.__made = [];
      Element.prototype.animate = function (keyframes, options) {
        const animation = animate.call(this, keyframes, options);
        if (this.classList.contains("float-shell")) window.__made.push(animation);
        return animation;
      };
    });
    const made = (count, what) =>
      until(
        page,
        (n) => {
          const all = window.__made;
          if (all.length < n) return null;
          const a = all[n - 1];
          const frames = a.effect.getKeyframes();
          const timing = a.effect.getTiming();
          return {
            id: a.id,
            duration: timing.duration,
            fill: timing.fill,
            from: parseFloat(frames[0].width),
            to: parseFloat(frames.at(-1).width),
            // Every earlier shape animation was cancelled when this one started, or had ended.
            othersLive: all.slice(0, n - 1).filter((b) => b.playState === "running" || b.playState === "paused").length,
          };
        },
        count,
        what,
      );
    await deliver(page, "float-panel-update", listening);
    const appear = await made(1, "the appear animation");
    expectEqual([appear.id, appear.duration, appear.from], ["voice-shape", 240, 30], "appear from the dot");
    await deliver(page, "llm-error", { error: "EDIT_TARGET_CHANGED" });
    const morph = await made(2, "the morph");
    const d = Math.abs(morph.to - morph.from);
    const expected = d < 120 ? 240 : Math.round(240 + Math.min(1, (d - 120) / 360) * 120);
    expectEqual([morph.duration, morph.othersLive], [expected, 0], `morph over ${d} px`);
    await deliver(page, "float-panel-hide", { reason: "workflow-complete" });
    const fold = await made(3, "the fold");
    expectEqual([fold.duration, fold.fill, fold.to, fold.othersLive], [150, "forwards", 30, 0], "fold into the dot");
    await context.close();
  });

  await check("panel and pick follow a language change made in another window", async () => {
    const context = await browser.newContext({ locale: "zh-CN", reducedMotion: "reduce" });
    await context.route("**/*", (route) =>
      route.request().url().startsWith(`${origin}/`) ? route.continue() : route.abort("blockedbyclient"),
    );
    await context.addInitScript(installFakeNative, { answers: { pelzan_get_pick: { value: postPayload(1) } } });
    const [float, pick, other] = [await context.newPage(), await context.newPage(), await context.newPage()];
    await float.goto(`${origin}/float.html`);
    await pick.goto(`${origin}/pick.html`);
    await other.goto(`${origin}/float.html`);
    await until(float, () => window.__native.callsOf("plugin:event|listen").length > 0, null, "the subscriptions");
    await deliver(float, "float-panel-update", listening);
    await until(float, () => document.querySelector('[data-testid="float-status"]')?.textContent === "正在听", null, "正在听");
    await until(pick, () => document.querySelector('[role="dialog"]')?.getAttribute("aria-label") === "换个词", null, "换个词");
    await other.evaluate(() => localStorage.setItem("pelzan.language", "en"));
    await until(float, () => document.querySelector('[data-testid="float-status"]')?.textContent === "Listening", null, "Listening");
    await until(pick, () => document.querySelector('[role="dialog"]')?.getAttribute("aria-label") === "Swap a word", null, "Swap a word");
    await context.close();
  });

  await check("panel: the window is told the capsule's outline on each change, not on each frame", async () => {
    const { page, context } = await openPage(browser, origin, "/float.html", {
      answers: floatAnswers,
      composited: false,
      outline: true,
      viewport: { width: 480, height: 240 },
    });
    const outlines = () => page.evaluate(() => window.__native.outlines);
    const shell = () =>
      page.evaluate(() => {
        const r = document.querySelector(".float-shell").getBoundingClientRect();
        return { x: r.x, y: r.y, width: r.width, height: r.height };
      });
    const frames = async (n) => {
      for (let i = 0; i < n; i++) {
        await page.clock.runFor(16);
        await settle();
      }
    };
    // Hidden: nothing is drawn.
    await frames(2);
    expectEqual(await outlines(), [[]], "outline of the hidden panel");
    const near = (a, b) => ["x", "y", "width", "height"].every((k) => Math.abs(a[k] - b[k]) < 0.5);
    for (const [update, view, radius] of [
      [listening, "listening", 15],
      [{ visible: true, status: "transcribing" }, "thinking", 15],
    ]) {
      await deliver(page, "float-panel-update", update);
      await toView(page, view);
      await frames(3);
      const last = (await outlines()).at(-1);
      const want = await shell();
      if (last.length !== 1 || !near(last[0], want) || last[0].radius !== radius)
        throw new Error(`${view}: outline ${JSON.stringify(last)}, shell ${JSON.stringify(want)}`);
    }
    // The level meter moves on every frame; the outline stays and nothing more is sent.
    const before = (await outlines()).length;
    await page.evaluate(() => window.__native.deliver("voice-level", 0.2));
    await frames(20);
    expectEqual((await outlines()).length, before, "outlines sent while the meter moves");
    // The review card: one piece, the card, with its own radius.
    await deliver(page, "pelzan-review-load", { text: "一\n二\n三", raw: "", sceneId: "general", speechSecs: 2 });
    await toView(page, "review");
    await page.clock.runFor(600);
    await frames(3);
    const card = (await outlines()).at(-1);
    const cardShell = await shell();
    if (card.length !== 1 || !near(card[0], cardShell) || card[0].radius !== 12)
      throw new Error(`review: outline ${JSON.stringify(card)}, shell ${JSON.stringify(cardShell)}`);
    // Hidden again: the outline is empty.
    await deliver(page, "pelzan-review-close", null);
    await deliver(page, "float-panel-hide", { reason: "workflow-complete" });
    await page.clock.runFor(200);
    await frames(3);
    await toView(page, "hidden");
    await frames(2);
    expectEqual((await outlines()).at(-1), [], "outline after the hide");
    await context.close();
  });

  await check("panel: a surface that is not composited draws on a solid background", async () => {
    const { page, context } = await openPage(browser, origin, "/float.html", { composited: false });
    const solid = await page.evaluate(() => [document.documentElement.dataset.surface, getComputedStyle(document.body).backgroundColor]);
    expectEqual(solid, ["solid", "rgb(241, 242, 244)"], "solid backdrop");
    await context.close();
    const clear = await openPage(browser, origin, "/float.html");
    const see = await clear.page.evaluate(() => [document.documentElement.dataset.surface, getComputedStyle(document.body).backgroundColor]);
    expectEqual(see, ["clear", "rgba(0, 0, 0, 0)"], "transparent backdrop");
    await clear.context.close();
  });
}

// ---- pick window --------------------------------------------------------------------------

const postPayload = (seq, patch = {}) => ({
  selected: "章",
  before: "我们明天去",
  after: "老师家",
  raw: "我们明天去张老师家",
  sceneId: "general",
  seq,
  above: false,
  mode: "post_insert",
  presetCandidates: ["张", "掌", "帐", "仗"],
  autoDismissMs: 6500,
  ...patch,
});
const inPlacePayload = (seq, patch = {}) =>
  postPayload(seq, { mode: "selection", presetCandidates: [], autoDismissMs: null, ...patch });

async function pickChecks(browser, origin) {
  await check("pick: an opening read at start and sent as an event is handled once", async () => {
    const { page, context } = await openPage(browser, origin, "/pick.html", {
      answers: { pelzan_candidates: { value: ["张", "掌", "帐", "仗"] } },
    });
    await page.evaluate(() => window.__native.hold("pelzan_get_pick"));
    await until(page, () => window.__native.callsOf("plugin:event|listen").length === 2, null, "both subscriptions");
    await deliver(page, "pelzan-pick-open", inPlacePayload(5));
    await page.evaluate((p) => window.__native.release("pelzan_get_pick", p), inPlacePayload(5));
    await until(page, () => document.querySelectorAll(".pick-candidate").length === 4, null, "the candidates");
    await settle();
    expectEqual((await callsOf(page, "pelzan_candidates")).length, 1, "candidate requests");
    expectEqual((await callsOf(page, "pelzan_get_pick")).length, 1, "reads at start");
    await context.close();
  });

  await check("pick: the receipt closes after 950 ms, but an old receipt timer spares a newer opening", async () => {
    const { page, context } = await openPage(browser, origin, "/pick.html", { answers: { pelzan_get_pick: { value: postPayload(1) } } });
    await until(page, () => document.querySelectorAll(".pick-chip").length === 3, null, "three chips");
    await page.click(".pick-chip >> nth=0");
    await until(page, () => document.querySelector('[data-testid="pick-receipt"]'), null, "the receipt");
    expectEqual(await page.textContent('[data-testid="pick-receipt"]'), "已改「张」· 已记住", "receipt text");
    expectEqual(await callsOf(page, "pelzan_pick_apply"), [
      { original: "章", value: "张", kind: "candidate_pick", rank: 0, shown: 3, latencyMs: 0, keepOpenForReceipt: true },
    ], "apply");
    await page.clock.runFor(950);
    await until(page, () => window.__native.callsOf("pelzan_pick_close").length === 1, null, "the close");

    await deliver(page, "pelzan-pick-open", postPayload(2));
    await until(page, () => document.querySelectorAll(".pick-chip").length === 3, null, "chips of opening 2");
    await page.click(".pick-chip >> nth=1");
    await until(page, () => document.querySelector('[data-testid="pick-receipt"]'), null, "the second receipt");
    await page.clock.runFor(500);
    await deliver(page, "pelzan-pick-open", postPayload(3, { selected: "在", presetCandidates: ["再"] }));
    await page.clock.runFor(1000);
    await settle();
    expectEqual((await callsOf(page, "pelzan_pick_close")).length, 1, "closes after the newer opening");
    expectEqual(await page.textContent(".pick-word"), "在", "word of the newer opening");
    await context.close();
  });

  await check("pick: the window is told the bubble's outline", async () => {
    const { page, context } = await openPage(browser, origin, "/pick.html", {
      answers: { pelzan_get_pick: { value: postPayload(1) } },
      composited: false,
      outline: true,
    });
    await until(page, () => document.querySelectorAll(".pick-chip").length === 3, null, "three chips");
    for (let i = 0; i < 3; i++) {
      await page.clock.runFor(16);
      await settle();
    }
    const [last, bubble] = await page.evaluate(() => {
      const r = document.querySelector(".pick-bubble").getBoundingClientRect();
      return [window.__native.outlines.at(-1), { x: r.x, y: r.y, width: r.width, height: r.height }];
    });
    const near = last?.length === 1 && ["x", "y", "width", "height"].every((k) => Math.abs(last[0][k] - bubble[k]) < 0.5);
    if (!near || last[0].radius !== 18) throw new Error(`outline ${JSON.stringify(last)}, bubble ${JSON.stringify(bubble)}`);
    await context.close();
  });

  await check("pick: the countdown pauses under the pointer and closes when it runs out", async () => {
    const { page, context } = await openPage(browser, origin, "/pick.html", {
      answers: { pelzan_get_pick: { value: postPayload(1, { autoDismissMs: 2000 }) } },
    });
    await until(page, () => document.querySelectorAll(".pick-chip").length === 3, null, "three chips");
    await page.clock.runFor(1000);
    const half = await page.evaluate(() => document.querySelector(".pick-bar i").style.transform);
    if (!/^scaleX\(0\.5\d*\)$/.test(half)) throw new Error(`bar after 1 s: ${half}`);
    await page.hover('[data-testid="pick-bubble"]');
    await page.clock.runFor(5000);
    await settle();
    expectEqual(await callsOf(page, "pelzan_pick_close"), [], "closes while hovered");
    await page.mouse.move(470, 300);
    await page.clock.runFor(1100);
    await until(page, () => window.__native.callsOf("pelzan_pick_close").length === 1, null, "the close");
    const abandon = (await callsOf(page, "pelzan_log")).map((c) => c.event).filter((e) => e.type === "fix-abandon");
    expectEqual(abandon.map((e) => [e.where, e.selected]), [["post_insert", "章"]], "abandon record");
    await context.close();
  });

  await check("pick: a refused microphone asks to try again and still releases the claim", async () => {
    const { page, context } = await openPage(browser, origin, "/pick.html", {
      answers: {
        pelzan_get_pick: { value: inPlacePayload(3) },
        pelzan_candidates: { value: ["张"] },
        claim_web_mic: { value: "claim-9" },
      },
      microphone: false,
      clock: false,
    });
    await until(page, () => document.querySelectorAll(".pick-candidate").length === 1, null, "the candidate");
    await page.click('[data-testid="pick-respeak"]');
    await until(page, () => window.__native.callsOf("release_web_mic").length === 1, null, "the release");
    expectEqual(await callsOf(page, "release_web_mic"), [{ token: "claim-9" }], "claim released");
    await until(page, () => document.querySelector(".pick-status")?.textContent === "暂时没改成功，请重试或重新划选。", null, "the note");
    expectEqual(await callsOf(page, "pelzan_save_wav"), [], "stored clips");
    await context.close();
  });

  await check("pick: the window is fitted to the bubble through pelzan_pick_resize", async () => {
    const { page, context } = await openPage(browser, origin, "/pick.html", {
      answers: { pelzan_get_pick: { value: postPayload(1) } },
    });
    await until(page, () => window.__native.callsOf("pelzan_pick_resize").length > 0, null, "a resize");
    const [size] = await callsOf(page, "pelzan_pick_resize");
    const body = await page.evaluate(() => {
      const r = document.querySelector(".pick-body").getBoundingClientRect();
      const b = document.querySelector(".pick-bubble").getBoundingClientRect();
      return { width: Math.ceil(r.width + 24), height: Math.ceil(r.height + 24), left: b.left, top: b.top };
    });
    expectEqual(size, { width: body.width, height: body.height }, "window size");
    expectEqual([body.left, body.top], [12, 12], "bubble placement");
    await context.close();
  });
}

// ---- clip capture through re-speaking -----------------------------------------------------

async function clipChecks(origin, work) {
  const silence = join(work, "silence_16k.wav");
  silentWav(silence, 16000, 2);
  const launch = (wav) =>
    chromium.launch({
      executablePath: CHROMIUM,
      headless: true,
      args: [
        ...FLAGS,
        "--use-fake-ui-for-media-stream",
        "--use-fake-device-for-media-stream",
        `--use-file-for-fake-audio-capture=${wav}`,
        "--autoplay-policy=no-user-gesture-required",
      ],
    });
  const answers = {
    pelzan_candidates: { value: ["张", "章"] },
    claim_web_mic: { value: "claim-1" },
    pelzan_save_wav: { value: "/tmp/pelzan-respeak-1-2-3.wav" },
    transcribe_audio: { value: { text: "zhang" } },
  };

  await check("clip: speech gives a 16 kHz WAV of a third of the 48 kHz samples, recognised, then discarded", async () => {
    const browser = await launch(SPEECH_WAV);
    try {
      const { page, context, problems } = await openPage(browser, origin, "/pick.html", {
        answers: { ...answers, pelzan_get_pick: { value: inPlacePayload(9) } },
        clock: false,
      });
      await until(page, () => document.querySelectorAll(".pick-candidate").length === 2, null, "the candidates");
      await page.click('[data-testid="pick-respeak"]');
      await until(page, () => window.__native.callsOf("pelzan_save_wav").length === 1, null, "the stored clip", 20000);
      const [{ data }] = await callsOf(page, "pelzan_save_wav");
      const wav = Buffer.from(data);
      const n = wav.readUInt32LE(40) / 2;
      expectEqual(
        [wav.toString("ascii", 0, 4), wav.readUInt32LE(4), wav.toString("ascii", 8, 16), wav.readUInt32LE(16)],
        ["RIFF", 36 + 2 * n, "WAVEfmt ", 16],
        "RIFF header",
      );
      expectEqual(
        [wav.readUInt16LE(20), wav.readUInt16LE(22), wav.readUInt32LE(24), wav.readUInt32LE(28), wav.readUInt16LE(32), wav.readUInt16LE(34)],
        [1, 1, 16000, 32000, 2, 16],
        "format chunk",
      );
      expectEqual([wav.toString("ascii", 36, 40), wav.length], ["data", 44 + 2 * n], "data chunk");
      // Blocks of 4,096 samples at 48 kHz, each third kept: n = floor(4096·B / 3) for B blocks.
      const blocks = Math.round((3 * n) / 4096);
      expectEqual(n, Math.floor((4096 * blocks) / 3), `samples for ${blocks} blocks of 48 kHz audio`);
      // The clip ends on the silence after the greeting: longer than the speech, far below 30 s.
      if (n / 16000 < 2 || n / 16000 > 6) throw new Error(`clip of ${n / 16000} s`);
      await until(page, () => window.__native.callsOf("pelzan_pick_apply").length === 1, null, "the apply");
      expectEqual(await callsOf(page, "transcribe_audio"), [
        { request: { sceneId: "general", audioPath: "/tmp/pelzan-respeak-1-2-3.wav", initialPrompt: "我们明天去章老师家" } },
      ], "recognition request");
      expectEqual(await callsOf(page, "pelzan_discard_wav"), [{ path: "/tmp/pelzan-respeak-1-2-3.wav" }], "discarded clip");
      expectEqual(await callsOf(page, "release_web_mic"), [{ token: "claim-1" }], "claim released");
      expectEqual((await callsOf(page, "pelzan_pick_apply"))[0], {
        original: "章", value: "张", kind: "respeak", rank: 0, shown: 2, latencyMs: (await callsOf(page, "pelzan_pick_apply"))[0].latencyMs,
      }, "apply");
      expectEqual(problems, [], "page errors");
      await context.close();
    } finally {
      await browser.close();
    }
  });

  await check("clip: silence gives no clip after 5 s and releases the microphone", async () => {
    const browser = await launch(silence);
    try {
      const { page, context } = await openPage(browser, origin, "/pick.html", {
        answers: { ...answers, pelzan_get_pick: { value: inPlacePayload(9) } },
        clock: false,
      });
      await until(page, () => document.querySelectorAll(".pick-candidate").length === 2, null, "the candidates");
      const started = Date.now();
      await page.click('[data-testid="pick-respeak"]');
      await until(page, () => window.__native.callsOf("release_web_mic").length === 1, null, "the release", 15000);
      const took = Date.now() - started;
      if (took < 4900) throw new Error(`a silent capture ended after ${took} ms`);
      expectEqual(await page.textContent(".pick-status"), "没听清，点麦克风再说一次。", "note");
      expectEqual(await callsOf(page, "pelzan_save_wav"), [], "stored clips");
      expectEqual(await callsOf(page, "transcribe_audio"), [], "recognition requests");
      await context.close();
    } finally {
      await browser.close();
    }
  });
}

async function main() {
  if (!existsSync(join(dist, "float.html"))) throw new Error(`no build in ${dist}; run npm run build first`);
  if (!existsSync(CHROMIUM)) {
    console.log(`surface browser tests skipped: ${CHROMIUM} is not installed`);
    console.log("0 passed, 0 failed, 1 skipped");
    return 0;
  }
  const server = await serveDist();
  const origin = `http://127.0.0.1:${server.address().port}`;
  const work = mkdtempSync(join(tmpdir(), "pelzan-surfaces-"));
  const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: FLAGS });
  try {
    await floatChecks(browser, origin);
    await pickChecks(browser, origin);
  } finally {
    await browser.close();
  }
  try {
    await clipChecks(origin, work);
  } finally {
    server.close();
    rmSync(work, { recursive: true, force: true });
  }
  const passed = results.filter((r) => r.ok).length;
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
