// Shared set-up of the browser tests of single views: serves the built pages on 127.0.0.1, starts
// Debian's headless Chromium with every other host blocked, and installs a scripted native side
// in the page before its scripts run. The scripted side answers commands from `window.__answers`
// (a value; {error} rejects; a function is called with the arguments), keeps event subscriptions,
// delivers events through `window.__deliver(event, payload)` and records every call in
// `window.__calls`.
//
// A test file calls `runSuite(title, options, body)`; `body` gets {page, origin, check, ...} and
// registers its checks with `check(name, fn)`. The process exits 0 when every check passed.
import { existsSync, readFileSync, statSync } from "node:fs";
import { createServer } from "node:http";
import { extname, join, normalize, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

export const CHROMIUM = process.env.PELZAN_CHROMIUM ?? "/usr/bin/chromium";
export const FLAGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--no-first-run",
  "--autoplay-policy=no-user-gesture-required",
];
const here = fileURLToPath(new URL(".", import.meta.url));
export const dist = resolve(process.env.PELZAN_DIST ?? join(here, "../../dist"));
export const fixtures = resolve(here, "../fixtures");

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".png": "image/png",
  ".svg": "image/svg+xml",
  ".woff": "font/woff",
  ".woff2": "font/woff2",
  ".txt": "text/plain; charset=utf-8",
};

/** Serves dist the way the application's asset store does: "/float" is float.html, unknown paths get the main page. */
export function serveDist() {
  const server = createServer((req, res) => {
    const url = new URL(req.url ?? "/", "http://127.0.0.1");
    let path = normalize(decodeURIComponent(url.pathname)).replace(/^\/+/, "");
    if (path === "" || path.endsWith("/")) path += "index.html";
    let file = join(dist, path);
    if (!file.startsWith(dist) || !existsSync(file) || !statSync(file).isFile()) {
      file = existsSync(`${file}.html`) ? `${file}.html` : join(dist, "index.html");
    }
    res.writeHead(200, { "content-type": TYPES[extname(file)] ?? "application/octet-stream" });
    res.end(readFileSync(file));
  });
  return new Promise((done) => server.listen(0, "127.0.0.1", () => done(server)));
}

/** What the main window needs to start: a configuration with one model, an empty history. */
export const MAIN_WINDOW_ANSWERS = {
  load_config: {
    config: {
      scenes: [{ id: "s1", name: "Default", enabled: true, promptType: "" }],
      models: [{ id: "qwen3-asr-1.7b", name: "Qwen3 ASR" }],
      globalModelConfig: { asrModel: { modelId: "qwen3-asr-1.7b", quantization: "Q5_K_M" } },
      checkUpdates: false,
      tutorialCompleted: true,
    },
    versionMatches: true,
  },
  load_history: [],
  pelzan_auth_status: { loggedIn: true },
  check_model_exists_cmd: true,
  "plugin:window|is_maximized": false,
};

// Runs in the page before its scripts (serialised by playwright: it may use only its argument).
export function scriptedNative({ answers, label }) {
  window.__calls = [];
  window.__answers = answers;
  const subscriptions = new Map();
  let nextId = 1;
  window.__deliver = (event, payload) => {
    for (const s of subscriptions.values()) {
      if (s.event === event) window.__PELZAN_BRIDGE__.runCallback?.(s.handler, { event, id: s.id, payload });
    }
  };
  window.__PELZAN_BRIDGE__ = {
    label,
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
          window.__deliver(args.event, args.payload);
          return Promise.resolve(null);
        case "plugin:event|emit_to":
          if (args.target?.label === label) window.__deliver(args.event, args.payload);
          return Promise.resolve(null);
      }
      const answer = window.__answers[cmd];
      if (typeof answer === "function") return Promise.resolve().then(() => answer(args));
      if (answer && typeof answer === "object" && Object.keys(answer).length === 1 && "error" in answer) {
        return Promise.reject(answer.error);
      }
      return Promise.resolve(answer === undefined ? null : answer);
    },
  };
}

// Pauses the page's installed clock `ahead` ms past the page's time now. The clock runs on
// meanwhile: on a busy machine more than that may pass before the pause reaches the page, which
// then refuses to go back; the pause is then asked again from the page's new time.
export async function pauseSoon(page, ahead) {
  for (let attempt = 0; ; attempt++) {
    const now = await page.evaluate(() => Date.now());
    try {
      await page.clock.pauseAt(now + ahead);
      return;
    } catch (e) {
      if (attempt >= 20 || !String(e?.message ?? e).includes("Cannot fast-forward to the past")) throw e;
    }
  }
}

export function expectEqual(actual, expected, what) {
  const a = JSON.stringify(actual);
  const e = JSON.stringify(expected);
  if (a !== e) throw new Error(`${what}: expected ${e}, got ${a}`);
}

// The deadline only ends a wait for a page that is broken: on a loaded machine a page may take
// many seconds to reach a state it reaches at once on an idle one.
export async function waitFor(page, predicate, arg, what, timeout = 30000) {
  try {
    await page.waitForFunction(predicate, arg, { timeout });
  } catch {
    throw new Error(`timed out waiting for ${what}`);
  }
}

export const callsOf = (page, cmd) =>
  page.evaluate((c) => window.__calls.filter((x) => x.cmd === c).map((x) => x.args), cmd);

/**
 * Opens `path` (default the main page) in a fresh context and runs the body's checks.
 * options: {answers (merged over MAIN_WINDOW_ANSWERS), path, label, locale, viewport, permissions, args
 * (extra Chromium flags, such as a fake microphone)}.
 */
export async function runSuite(title, options, body) {
  const { results, check } = checker();
  try {
    if (!existsSync(join(dist, "index.html"))) throw new Error(`no build in ${dist}; run npm run build first`);
    if (!existsSync(CHROMIUM)) {
      console.log(`${title} skipped: ${CHROMIUM} is not installed`);
      console.log("0 passed, 0 failed, 1 skipped");
      process.exit(0);
    }
    const server = await serveDist();
    const origin = `http://127.0.0.1:${server.address().port}`;
    const browser = await chromium.launch({
      executablePath: CHROMIUM,
      headless: true,
      args: [...FLAGS, ...(options.args ?? [])],
    });
    const problems = [];
    try {
      const context = await browser.newContext({
        locale: options.locale ?? "en-US",
        colorScheme: "light",
        viewport: options.viewport ?? { width: 1200, height: 820 },
        acceptDownloads: true,
        // The microphone is granted, so the shell's permission prompt stays closed.
        permissions: options.permissions ?? ["microphone"],
      });
      await onlyOrigin(context, origin);
      await context.addInitScript(scriptedNative, {
        answers: { ...MAIN_WINDOW_ANSWERS, ...(options.answers ?? {}) },
        label: options.label ?? "main",
      });
      const page = await context.newPage();
      page.on("pageerror", (e) => problems.push(e.message));
      await page.goto(`${origin}${options.path ?? "/index.html"}`, { waitUntil: "load" });
      await body({ page, origin, context, check, expectEqual, waitFor, callsOf });
      await check("the page reports no error", async () => expectEqual(problems, [], "page errors"));
      await context.close();
    } finally {
      await browser.close();
      server.close();
    }
  } catch (error) {
    console.error(error);
    results.push(false);
  }
  report(results);
}

function checker() {
  const results = [];
  const check = async (name, fn) => {
    try {
      await fn();
      results.push(true);
      console.log(`  ok    ${name}`);
    } catch (error) {
      results.push(false);
      console.log(`  FAIL  ${name}\n        ${String(error?.stack ?? error).split("\n").join("\n        ")}`);
    }
  };
  return { results, check };
}

function report(results) {
  const passed = results.filter(Boolean).length;
  const failed = results.length - passed;
  console.log(`${passed} passed, ${failed} failed`);
  process.exit(failed === 0 ? 0 : 1);
}

/** Lets a context reach only the served build (and the pages' own blob: and data: addresses). */
function onlyOrigin(context, origin) {
  return context.route("**/*", (route) => {
    const url = route.request().url();
    return url.startsWith(`${origin}/`) || url.startsWith("blob:") || url.startsWith("data:")
      ? route.continue()
      : route.abort("blockedbyclient");
  });
}

/**
 * For tests that need several browsers or contexts (other Chromium flags, reduced motion): serves
 * the build and calls `body({origin, launch, newContext, check, expectEqual, waitFor, callsOf})`.
 * `launch(flags = FLAGS)` starts a Chromium that is closed at the end; `newContext(browser, options)`
 * opens a context that reaches only the served build, with the microphone granted unless
 * `options.permissions` says otherwise. Exits 0 when every check passed.
 */
export async function runBrowsers(title, body) {
  const { results, check } = checker();
  try {
    if (!existsSync(join(dist, "index.html"))) throw new Error(`no build in ${dist}; run npm run build first`);
    if (!existsSync(CHROMIUM)) {
      console.log(`${title} skipped: ${CHROMIUM} is not installed`);
      console.log("0 passed, 0 failed, 1 skipped");
      process.exit(0);
    }
    const server = await serveDist();
    const origin = `http://127.0.0.1:${server.address().port}`;
    const browsers = [];
    const launch = async (flags = FLAGS) => {
      const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: flags });
      browsers.push(browser);
      return browser;
    };
    const newContext = async (browser, options = {}) => {
      const context = await browser.newContext({
        locale: "en-US",
        colorScheme: "light",
        viewport: { width: 1200, height: 820 },
        permissions: ["microphone"],
        ...options,
      });
      await onlyOrigin(context, origin);
      return context;
    };
    try {
      await body({ origin, launch, newContext, check, expectEqual, waitFor, callsOf });
    } finally {
      for (const browser of browsers) await browser.close();
      server.close();
    }
  } catch (error) {
    console.error(error);
    results.push(false);
  }
  report(results);
}
