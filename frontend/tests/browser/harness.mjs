// Shared frame of the browser tests: serves the built pages (frontend/dist, or PELZAN_DIST) on
// 127.0.0.1, starts Debian's headless Chromium with every other host blocked, installs a scripted
// native side in place of the object the native window injects, and reports named checks.
//
// The scripted native side answers commands from `window.__answers` (seeded per test and changeable
// from the test with page.evaluate; an answer of the form {error} rejects with that value), keeps
// the event subscriptions the page makes, delivers events with `window.__deliver(event, payload)`
// and records every call in `window.__calls`.
import { existsSync, readFileSync, statSync } from "node:fs";
import { createServer } from "node:http";
import { extname, join, normalize, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

export const CHROMIUM = process.env.PELZAN_CHROMIUM ?? "/usr/bin/chromium";
export const CHROMIUM_FLAGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--no-first-run",
];
const here = fileURLToPath(new URL(".", import.meta.url));
export const dist = resolve(process.env.PELZAN_DIST ?? join(here, "../../dist"));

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

/** Serves dist as the application's asset store does: unknown paths get the main page. */
export function serveDist() {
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

/** The answers a main window needs to start: a configuration, an empty history, no account. */
export const MAIN_WINDOW_ANSWERS = {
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

// Installed before the page's scripts (runs in the page; must not use anything from this module).
function scriptedNative({ answers, storage }) {
  for (const [key, value] of Object.entries(storage ?? {})) {
    try {
      localStorage.setItem(key, value);
    } catch {
      // A page without storage runs without the seed.
    }
  }
  window.__calls = [];
  window.__answers = answers;
  const subscriptions = new Map();
  let nextId = 1;
  window.__deliver = (event, payload) => {
    let delivered = 0;
    for (const s of subscriptions.values()) {
      if (s.event !== event) continue;
      delivered++;
      window.__PELZAN_BRIDGE__.runCallback?.(s.handler, { event, id: s.id, payload });
    }
    return delivered;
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
          window.__deliver(args.event, args.payload);
          return Promise.resolve(null);
        case "plugin:event|emit_to":
          if (args.target?.label === "main" || args.target?.kind === "Any") window.__deliver(args.event, args.payload);
          return Promise.resolve(null);
      }
      const answer = window.__answers[cmd];
      if (answer && typeof answer === "object" && !Array.isArray(answer) && Object.keys(answer).length === 1 && "error" in answer) {
        return Promise.reject(answer.error);
      }
      return Promise.resolve(answer === undefined ? null : answer);
    },
  };
}

export function expectEqual(actual, expected, what) {
  const a = JSON.stringify(actual);
  const e = JSON.stringify(expected);
  if (a !== e) throw new Error(`${what}: expected ${e}, got ${a}`);
}

export async function waitFor(page, predicate, arg, what, timeout = 5000) {
  try {
    await page.waitForFunction(predicate, arg, { timeout });
  } catch {
    throw new Error(`timed out waiting for ${what}`);
  }
}

/** The arguments of every call of a command so far. */
export const callsOf = (page, cmd) =>
  page.evaluate((c) => window.__calls.filter((x) => x.cmd === c).map((x) => x.args), cmd);

/** What the focused element is, as a person would name it: role, accessible name or text. */
export const focused = (page) =>
  page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body) return null;
    return {
      role: el.getAttribute("role") ?? el.tagName.toLowerCase(),
      name: el.getAttribute("aria-label") ?? el.textContent?.trim() ?? "",
    };
  });

/**
 * Runs one browser test file: `body({page, context, origin, check})` gets a page opened on `path`
 * with the scripted native side seeded from `answers` and local storage from `storage`. Reports
 * every check, fails on page errors and on any request to another host, and exits the process
 * with the result.
 */
export function runBrowserTest(title, options, body) {
  const run = async () => {
    if (!existsSync(join(dist, "index.html"))) throw new Error(`no build in ${dist}; run npm run build first`);
    if (!existsSync(CHROMIUM)) {
      console.log(`${title} skipped: ${CHROMIUM} is not installed`);
      console.log("0 passed, 0 failed, 1 skipped");
      return 0;
    }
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
    const server = await serveDist();
    const origin = `http://127.0.0.1:${server.address().port}`;
    const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_FLAGS });
    const problems = [];
    const blocked = [];
    try {
      const context = await browser.newContext({
        locale: options.locale ?? "en-US",
        colorScheme: "light",
        viewport: options.viewport ?? { width: 1200, height: 820 },
      });
      await context.route("**/*", (route) => {
        const url = route.request().url();
        if (url.startsWith(`${origin}/`) || url.startsWith("data:") || url.startsWith("blob:")) return route.continue();
        blocked.push(url);
        return route.abort("blockedbyclient");
      });
      await context.addInitScript(scriptedNative, {
        answers: { ...MAIN_WINDOW_ANSWERS, ...(options.answers ?? {}) },
        storage: options.storage ?? {},
      });
      const page = await context.newPage();
      page.on("pageerror", (e) => problems.push(e.message));
      await page.goto(`${origin}${options.path ?? "/index.html"}`, { waitUntil: "load" });
      await body({ page, context, origin, check });
      await check("no request left the application and the page reports no error", async () => {
        expectEqual(blocked, [], "blocked requests");
        expectEqual(problems, [], "page errors");
      });
      await context.close();
    } finally {
      await browser.close();
      server.close();
    }
    const passed = results.filter(Boolean).length;
    const failed = results.length - passed;
    console.log(`${passed} passed, ${failed} failed`);
    return failed === 0 ? 0 : 1;
  };
  run().then(
    (code) => process.exit(code),
    (error) => {
      console.error(error);
      console.log("0 passed, 1 failed");
      process.exit(1);
    },
  );
}
