// Opens an exported recording page (the HTML file given as the argument) in Debian's headless
// Chromium, served on 127.0.0.1 with every other host blocked, and checks that the texts taken
// from the recording stay text: no script of theirs runs, nothing is reported, and the title
// reads as written. Usage: node recorder-export-page.mjs FILE EXPECTED_TITLE
import { existsSync, readFileSync } from "node:fs";
import { createServer } from "node:http";
import { chromium } from "playwright-core";
import { CHROMIUM, FLAGS } from "./harness.mjs";

const [file, expectedTitle] = process.argv.slice(2);
if (!existsSync(CHROMIUM)) {
  console.log(`recorder export page skipped: ${CHROMIUM} is not installed`);
  process.exit(0);
}
const html = readFileSync(file);
const server = createServer((req, res) => {
  res.writeHead(200, { "content-type": "text/html; charset=utf-8" });
  res.end(html);
});
await new Promise((done) => server.listen(0, "127.0.0.1", done));
const origin = `http://127.0.0.1:${server.address().port}`;
const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: FLAGS });
const failures = [];
try {
  const context = await browser.newContext();
  const blocked = [];
  await context.route("**/*", (route) => {
    const url = route.request().url();
    if (url.startsWith(`${origin}/`)) return route.continue();
    blocked.push(url);
    return route.abort("blockedbyclient");
  });
  await context.addInitScript(() => {
    window.__ran = false;
    window.__console = [];
    for (const level of ["log", "info", "warn", "error"]) {
      const original = console[level];
      console[level] = (...args) => {
        window.__console.push(args.join(" "));
        original.apply(console, args);
      };
    }
  });
  const page = await context.newPage();
  const pageErrors = [];
  page.on("pageerror", (e) => pageErrors.push(e.message));
  await page.goto(`${origin}/export.html`, { waitUntil: "load" });
  await page.waitForTimeout(200);
  const seen = await page.evaluate(() => ({
    ran: window.__ran,
    console: window.__console,
    title: document.title,
    heading: document.querySelector("h1")?.textContent,
    raw: document.querySelector(".raw")?.textContent,
    scripts: document.scripts.length,
    images: document.images.length,
  }));
  const expect = (ok, what) => {
    console.log(`  ${ok ? "ok  " : "FAIL"}  ${what}`);
    if (!ok) failures.push(what);
  };
  expect(seen.ran === false, "no script of the transcript ran");
  expect(seen.console.length === 0, `the console stayed silent (${JSON.stringify(seen.console)})`);
  expect(pageErrors.length === 0, `no page error (${pageErrors.join("; ")})`);
  expect(seen.scripts === 0 && seen.images === 0, "the transcript made no script or image element");
  expect(seen.title === expectedTitle, `the title reads ${JSON.stringify(seen.title)}`);
  expect(seen.heading === expectedTitle, "the heading reads the same");
  expect(seen.raw.includes("<script>") && seen.raw.includes("onerror"), "the transcript shows as text");
} finally {
  await browser.close();
  server.close();
}
console.log(`${failures.length === 0 ? "passed" : `${failures.length} failed`}`);
process.exit(failures.length === 0 ? 0 : 1);
