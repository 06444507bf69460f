// Shared support of the browser tests of the built main page: serving frontend/dist on 127.0.0.1,
// a headless Chromium with every other host blocked, a scripted native side (commands answered from
// `window.__answers` or `window.__handlers`, events delivered with `window.__deliver`, every call
// recorded in `window.__calls`), and the small check and wait helpers.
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
];
const here = fileURLToPath(new URL(".", import.meta.url));
export const dist = resolve(process.env.PELZAN_DIST ?? join(here, "../../dist"));

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".png": "image/png",
  ".woff": "font/woff",
  ".woff2": "font/woff2",
};

/** Serves dist the way the asset store does: unknown paths get the main page. */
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

/**
 * Installed before the page's scripts (`context.addInitScript(scriptedNative, answers)`): the object
 * the native window injects. A command is answered by `window.__handlers[cmd](args)` when set, else
 * from `window.__answers` ({error} rejects), else with null.
 */
export function scriptedNative(answers) {
  window.__calls = [];
  window.__answers = answers ?? {};
  window.__handlers = window.__handlers ?? {};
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
      const handler = window.__handlers[cmd];
      if (typeof handler === "function") {
        try {
          return Promise.resolve(handler(args));
        } catch (error) {
          return Promise.reject(error);
        }
      }
      const answer = window.__answers[cmd];
      if (answer && typeof answer === "object" && Object.keys(answer).length === 1 && "error" in answer) {
        return Promise.reject(answer.error);
      }
      return Promise.resolve(answer === undefined ? null : answer);
    },
  };
}

/** The configuration answer of `load_config` with one scene; `over` is merged into the config. */
export function loadConfigAnswer(over = {}) {
  return {
    config: {
      scenes: [{ id: "s1", name: "Default", enabled: true, promptType: "" }],
      models: [{ id: "qwen3-asr-1.7b", name: "Qwen3 ASR" }],
      globalModelConfig: { asrModel: { modelId: "qwen3-asr-1.7b", quantization: "Q5_K_M" } },
      checkUpdates: false,
      ...over,
    },
    versionMatches: true,
  };
}

const results = [];
export async function check(name, body) {
  try {
    await body();
    results.push(true);
    console.log(`  ok    ${name}`);
  } catch (error) {
    results.push(false);
    console.log(`  FAIL  ${name}\n        ${String(error?.stack ?? error).split("\n").join("\n        ")}`);
  }
}

export function expectEqual(actual, expected, what) {
  const a = JSON.stringify(actual);
  const e = JSON.stringify(expected);
  if (a !== e) throw new Error(`${what}: expected ${e}, got ${a}`);
}

export function expectTrue(value, what) {
  if (!value) throw new Error(`${what}: not so`);
}

export async function waitFor(page, predicate, arg, what, timeout = 5000) {
  try {
    await page.waitForFunction(predicate, arg, { timeout });
  } catch {
    throw new Error(`timed out waiting for ${what}`);
  }
}

export const callsOf = (page, cmd) => page.evaluate((c) => window.__calls.filter((x) => x.cmd === c).map((x) => x.args), cmd);

/**
 * Runs a browser test: serves the build, then calls `body({ origin, launch, newContext })`, where
 * `launch(extraFlags)` starts a Chromium (closed at the end) and `newContext(browser, options)`
 * opens a context that reaches only the served build. Reports the checks and exits.
 */
export function runBrowserTest(title, body) {
  const main = async () => {
    if (!existsSync(join(dist, "index.html"))) throw new Error(`no build in ${dist}; run npm run build first`);
    if (!existsSync(CHROMIUM)) {
      console.log(`${title} skipped: ${CHROMIUM} is not installed`);
      console.log("0 passed, 0 failed, 1 skipped");
      return 0;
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
      const context = await browser.newContext({ locale: "en-US", colorScheme: "light", viewport: { width: 1200, height: 820 }, ...options });
      await context.route("**/*", (route) =>
        route.request().url().startsWith(`${origin}/`) ? route.continue() : route.abort("blockedbyclient"),
      );
      return context;
    };
    try {
      await body({ origin, launch, newContext });
    } finally {
      for (const browser of browsers) await browser.close();
      server.close();
    }
    const passed = results.filter(Boolean).length;
    const failed = results.length - passed;
    console.log(`${passed} passed, ${failed} failed`);
    return failed === 0 ? 0 : 1;
  };
  main().then(
    (code) => process.exit(code),
    (error) => {
      console.error(error);
      console.log("0 passed, 1 failed");
      process.exit(1);
    },
  );
}
