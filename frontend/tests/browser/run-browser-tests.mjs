// Browser test of the built pages: serves frontend/dist on 127.0.0.1, opens the three pages in one
// headless Chromium context (standing for the three windows, sharing one origin and one local
// storage) with every other host blocked, and checks what a person would see.
import { spawn } from "node:child_process";
import { existsSync, readdirSync, readFileSync, statSync } from "node:fs";
import { availableParallelism } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { CHROMIUM, FLAGS, dist, serveDist } from "./harness.mjs";

// Installed in every page before its scripts: the object the native window would inject, here
// answering every command with null and keeping a log; plus a record of policy violations.
function pageInit() {
  window.__calls = [];
  window.__cspViolations = [];
  document.addEventListener("securitypolicyviolation", (e) => {
    window.__cspViolations.push(`${e.violatedDirective} ${e.blockedURI}`);
  });
  const label = location.pathname.startsWith("/float") ? "float-panel" : location.pathname.startsWith("/pick") ? "pick" : "main";
  window.__PELZAN_BRIDGE__ = {
    label,
    invoke(cmd, args) {
      window.__calls.push({ cmd, args });
      // The pick window shows an opening only when there is one.
      if (cmd === "pelzan_get_pick") {
        return Promise.resolve({
          selected: "章", before: "", after: "", raw: "", sceneId: "general", seq: 1, above: false,
          mode: "post_insert", presetCandidates: ["张"], autoDismissMs: 600000,
        });
      }
      return Promise.resolve(null);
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

async function main() {
  if (!existsSync(join(dist, "index.html"))) throw new Error(`no build in ${dist}; run npm run build first`);
  if (!existsSync(CHROMIUM)) {
    console.log(`browser tests skipped: ${CHROMIUM} is not installed (scripts/setup installs Debian's chromium)`);
    console.log("0 passed, 0 failed, 1 skipped");
    return 0;
  }
  // The other browser tests run beside these checks; their reports follow this one's.
  const siblings = runSiblingTests();

  const server = await serveDist();
  const origin = `http://127.0.0.1:${server.address().port}`;
  const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: FLAGS });
  try {
    const context = await browser.newContext({ locale: "zh-CN", colorScheme: "light" });
    const blocked = [];
    const requests = { main: [], float: [], pick: [] };
    const problems = [];
    await context.route("**/*", (route) => {
      const url = route.request().url();
      if (url.startsWith(`${origin}/`) || url.startsWith("data:")) return route.continue();
      blocked.push(url);
      return route.abort("blockedbyclient");
    });
    await context.addInitScript(pageInit);

    const pages = {};
    for (const [name, path] of [["main", "/index.html"], ["float", "/float.html"], ["pick", "/pick.html"]]) {
      const page = await context.newPage();
      page.on("request", (r) => requests[name].push(r.url()));
      page.on("console", (m) => {
        if (m.type() === "error") problems.push(`${name}: ${m.text()}`);
      });
      page.on("pageerror", (e) => problems.push(`${name}: ${e.message}`));
      await page.goto(`${origin}${path}`, { waitUntil: "load" });
      pages[name] = page;
    }
    const { main, float, pick } = pages;
    await float.locator('[data-testid="float-status"]').waitFor({ state: "attached" });
    await pick.getByRole("dialog").waitFor();
    await main.getByRole("list", { name: "主导航" }).waitFor();

    await check("the three pages carry their titles and the zh-CN language", async () => {
      expectEqual(await main.title(), "Pelzan - 语音输入", "main title");
      expectEqual(await float.title(), "Pelzan Float Panel", "float title");
      expectEqual(await pick.title(), "Pelzan pick", "pick title");
      for (const page of [main, float, pick]) {
        expectEqual(await page.evaluate(() => document.documentElement.lang), "zh-CN", "lang");
        expectEqual(await page.evaluate(() => document.querySelectorAll("#root").length), 1, "root element");
      }
      expectEqual(await pick.evaluate(() => !!document.querySelector('meta[name="viewport"]')), false, "pick viewport");
      expectEqual(await float.evaluate(() => !!document.querySelector('meta[name="viewport"]')), true, "float viewport");
    });

    await check("the start-up loader is hidden once the main page has loaded", async () => {
      const loader = await main.evaluate(() => {
        const el = document.getElementById("startup-loader");
        const img = el?.querySelector("img.loader-logo");
        return { display: el && getComputedStyle(el).display, alt: img?.getAttribute("alt"), src: img?.getAttribute("src")?.slice(0, 22) };
      });
      expectEqual(loader, { display: "none", alt: "pelzan", src: "data:image/png;base64," }, "loader");
    });

    await check("every page carries the content-security policy and nothing violates it", async () => {
      for (const page of [main, float, pick]) {
        const policy = await page.evaluate(
          () => document.querySelector('meta[http-equiv="Content-Security-Policy"]')?.getAttribute("content") ?? "",
        );
        for (const part of ["default-src 'self'", "script-src 'self'", "font-src 'self'"]) {
          if (!policy.includes(part)) throw new Error(`policy lacks ${part}: ${policy}`);
        }
        expectEqual(await page.evaluate(() => window.__cspViolations), [], "policy violations");
      }
    });

    await check("the pick page's inline style applies", async () => {
      const style = await pick.evaluate(() => {
        const body = getComputedStyle(document.body);
        const root = document.getElementById("root").getBoundingClientRect();
        return { margin: body.margin, overflow: body.overflow, background: body.backgroundColor, userSelect: body.userSelect, fills: root.width === innerWidth && root.height === innerHeight };
      });
      expectEqual(style, { margin: "0px", overflow: "hidden", background: "rgba(0, 0, 0, 0)", userSelect: "none", fills: true }, "pick style");
    });

    await check("the theme tokens follow the system's colour scheme", async () => {
      const tokens = () =>
        main.evaluate(() => {
          const s = getComputedStyle(document.documentElement);
          return ["--pz-brand", "--pz-page-bg", "--c-gray-50", "--c-gray-500", "--voice-accent"].map((n) => s.getPropertyValue(n).trim());
        });
      expectEqual(await tokens(), ["#5b74d6", "#f6f7fa", "249 250 251", "96 102 114", "#0f8f74"], "light tokens");
      await main.emulateMedia({ colorScheme: "dark" });
      expectEqual(await tokens(), ["#94a8f0", "#0f131b", "37 37 39", "142 147 156", "#94ebd5"], "dark tokens");
      await main.emulateMedia({ colorScheme: "light" });
    });

    await check("the monospace font is bundled and loads from the application", async () => {
      const loaded = await main.evaluate(async () => {
        // The shell may show no monospace text yet; asking for the face loads it as text would.
        await document.fonts.load('400 16px "JetBrains Mono"');
        await document.fonts.ready;
        return [...document.fonts].some((f) => f.family.replace(/"/g, "") === "JetBrains Mono" && f.status === "loaded");
      });
      expectEqual(loaded, true, "JetBrains Mono loaded");
      const fontRequests = requests.main.filter((u) => /\.woff2?$/.test(u));
      if (fontRequests.length === 0 || fontRequests.some((u) => !u.startsWith(origin))) {
        throw new Error(`font requests: ${JSON.stringify(fontRequests)}`);
      }
    });

    await check("the pick window follows a language change made in the main window", async () => {
      expectEqual(await pick.getByRole("dialog").getAttribute("aria-label"), "换个词", "pick before");
      expectEqual(await main.evaluate(() => localStorage.getItem("pelzan.language")), "zh-CN", "stored language");
      await main.evaluate(() => localStorage.setItem("pelzan.language", "en"));
      await pick.getByRole("dialog", { name: "Swap a word" }).waitFor({ timeout: 5000 });
    });

    await check("the pick page announces neither the command nor the event chunk", async () => {
      // The page as served (the lazy loader adds its own preload links later, on first use).
      const html = readFileSync(join(dist, "pick.html"), "utf8");
      const announced = [...html.matchAll(/(?:href|src)="([^"]+\.js)"/g)].map((m) => m[1]);
      const bridgeChunks = announced.filter((u) => /\/assets\/(core|event)-[^/]*\.js$/.test(u));
      expectEqual(bridgeChunks, [], "bridge chunks announced by the pick page");
      if (!requests.main.some((u) => /\/assets\/core-[^/]*\.js$/.test(u))) throw new Error("the main page did not load the command chunk");
    });

    await check("no page contacts any host but the application's", async () => {
      expectEqual(blocked, [], "blocked requests");
      const elsewhere = Object.values(requests).flat().filter((u) => !u.startsWith(`${origin}/`) && !u.startsWith("data:"));
      expectEqual(elsewhere, [], "requests to other hosts");
    });

    await check("no page reports an error", async () => {
      expectEqual(problems, [], "console errors");
    });

    await context.close();
  } finally {
    await browser.close();
    server.close();
  }
  const passed = results.filter((r) => r.ok).length;
  const failed = results.length - passed;
  console.log(`${passed} passed, ${failed} failed`);
  const siblingsPassed = await siblings;
  return failed === 0 && siblingsPassed ? 0 : 1;
}

/** Runs one browser test file in a process of its own; resolves to its exit status and output. */
function runTestFile(file) {
  return new Promise((done) => {
    const child = spawn(process.execPath, [file], { stdio: ["ignore", "pipe", "pipe"], env: { ...process.env, PELZAN_DIST: dist } });
    const output = [];
    child.stdout.on("data", (chunk) => output.push(chunk));
    child.stderr.on("data", (chunk) => output.push(chunk));
    child.on("error", (error) => done({ status: 1, output: `${error}\n` }));
    child.on("close", (status) => done({ status, output: Buffer.concat(output).toString() }));
  });
}

/**
 * Runs every other browser test of this folder (files named *.browser.mjs), each with a browser
 * and a server of its own: as many at once as there are processors (two at least, as they mostly
 * wait on the browser), their reports printed whole in the files' order. True when all pass.
 */
async function runSiblingTests() {
  const folder = fileURLToPath(new URL(".", import.meta.url));
  const files = readdirSync(folder).filter((f) => f.endsWith(".browser.mjs")).sort();
  // The longest files (by size, which follows their number of checks) start first, so that none
  // of them is left running alone at the end.
  const size = (file) => statSync(join(folder, file)).size;
  const order = files.map((_, i) => i).sort((a, b) => size(files[b]) - size(files[a]));
  const runs = new Array(files.length);
  let next = 0;
  const worker = async () => {
    while (next < order.length) {
      const i = order[next++];
      runs[i] = await runTestFile(join(folder, files[i]));
    }
  };
  await Promise.all(Array.from({ length: Math.min(files.length, Math.max(2, availableParallelism())) }, worker));
  let ok = true;
  files.forEach((file, i) => {
    process.stdout.write(`\n${file}\n${runs[i].output}`);
    if (runs[i].status !== 0) ok = false;
  });
  return ok;
}

main().then(
  (code) => process.exit(code),
  (error) => {
    console.error(error);
    console.log("0 passed, 1 failed");
    process.exit(1);
  },
);
