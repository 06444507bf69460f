// Browser test of the main window at the smallest size the program opens it (752 × 552, on an
// 800 × 600 screen), in English and Chinese: the home page's figures and notice fit their cells
// (no text runs under a neighbour's), and the first run's notices never cover its buttons; and
// of the first page in a window 480 px wide (a tile), whose buttons are whole. Run on
// its own with `node tests/browser/small-window.browser.mjs` after a build.
import { MAIN_WINDOW_ANSWERS, runBrowsers, scriptedNative } from "./harness.mjs";

const SMALLEST = { width: 752, height: 552 };

const HOME = {
  ...MAIN_WINDOW_ANSWERS,
  // Large figures: the widest a cell has to hold.
  get_full_stats: { totalDuration: 3_600_000, totalWords: 12_345_678, totalCount: 150, todayCount: 4242, activeDays: 4 },
  get_daily_activity: [],
  pelzan_metrics: { last30: { rapport: 1 } },
  // The shipped model is missing and the catalogue's model cannot run here: the home page says so.
  check_model_exists_cmd: false,
  get_asr_model_list: [
    { preset: { id: "qwen3-asr-1.7b", name: "Qwen3 ASR 1.7B", downloadUrls: [{ name: "a", url: "u" }] }, runnable: false, architecture: "qwen3_asr" },
  ],
};

const FIRST_RUN = {
  ...MAIN_WINDOW_ANSWERS,
  load_config: { ...MAIN_WINDOW_ANSWERS.load_config, config: { ...MAIN_WINDOW_ANSWERS.load_config.config, tutorialCompleted: false } },
  pelzan_auth_status: { loggedIn: false },
};

// Runs in the page: every pair of text boxes (one per line of text) of different elements under
// `root` that overlap, and every text that reaches past the cell it belongs to.
function textCollisions({ root, cell }) {
  const lines = [];
  const range = document.createRange();
  for (const element of document.querySelectorAll(`${root} *`)) {
    for (const node of element.childNodes) {
      if (node.nodeType !== Node.TEXT_NODE || node.textContent.trim() === "") continue;
      range.selectNodeContents(node);
      for (const box of range.getClientRects()) lines.push({ element, box, text: node.textContent.trim() });
    }
  }
  const problems = [];
  for (let i = 0; i < lines.length; i++) {
    for (let j = i + 1; j < lines.length; j++) {
      const a = lines[i];
      const b = lines[j];
      if (a.element === b.element) continue;
      const x = Math.min(a.box.right, b.box.right) - Math.max(a.box.left, b.box.left);
      const y = Math.min(a.box.bottom, b.box.bottom) - Math.max(a.box.top, b.box.top);
      if (x > 0.5 && y > 0.5) problems.push(`"${a.text}" overlaps "${b.text}"`);
    }
  }
  if (cell) {
    for (const { element, box, text } of lines) {
      const owner = element.closest(cell);
      if (!owner) continue;
      const edge = owner.getBoundingClientRect();
      if (box.left < edge.left - 0.5 || box.right > edge.right + 0.5) problems.push(`"${text}" reaches past its cell`);
    }
  }
  return { problems, lines: lines.length };
}

runBrowsers("small-window browser tests", async ({ origin, launch, newContext, check, expectEqual, waitFor }) => {
  const browser = await launch();
  const open = async (locale, answers, viewport = SMALLEST) => {
    const context = await newContext(browser, { locale, viewport, reducedMotion: "reduce" });
    await context.addInitScript(scriptedNative, { answers, label: "main" });
    const page = await context.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(e.message));
    await page.goto(`${origin}/index.html`, { waitUntil: "load" });
    return { context, page, errors };
  };

  for (const [locale, reinstall] of [
    ["en-US", "The speech model that comes with Pelzan is missing. Reinstall Pelzan to bring it back."],
    ["zh-CN", "Pelzan 自带的语音模型缺失，请重新安装 Pelzan 以恢复。"],
  ]) {
    await check(`${locale}: the home figures and the model notice fit their cells at 752 × 552`, async () => {
      const { context, page, errors } = await open(locale, HOME);
      await page.locator(".pz-home-figures").waitFor();
      await page.locator("[data-notice='built-in-missing']").getByText(reinstall).waitFor();
      // The figures count up to their values; wait for the last one.
      await waitFor(page, () => document.querySelectorAll(".pz-home-figure-value")[2]?.textContent.includes("345"), undefined, "the figures");
      const figures = await page.evaluate(textCollisions, { root: ".pz-home-figures", cell: ".pz-home-figure" });
      expectEqual(figures.problems, [], "figures");
      if (figures.lines < 10) throw new Error(`only ${figures.lines} lines of text in the figures`);
      const cells = await page.evaluate(() =>
        [...document.querySelectorAll(".pz-home-figure")].map((c) => {
          const r = c.getBoundingClientRect();
          return { left: r.left, right: r.right, top: r.top, bottom: r.bottom };
        }),
      );
      for (let i = 0; i < cells.length; i++) {
        for (let j = i + 1; j < cells.length; j++) {
          const [a, b] = [cells[i], cells[j]];
          if (Math.min(a.right, b.right) - Math.max(a.left, b.left) > 0.5 && Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top) > 0.5)
            throw new Error(`cells ${i} and ${j} overlap`);
        }
      }
      const notice = await page.evaluate(textCollisions, { root: "[data-notice='built-in-missing']", cell: "[data-notice]" });
      expectEqual(notice.problems, [], "notice");
      expectEqual(errors, [], "page errors");
      await context.close();
    });
  }

  await check("the figures keep one row of five where the window is wide", async () => {
    const { context, page } = await open("en-US", HOME, { width: 1280, height: 820 });
    await page.locator(".pz-home-figures").waitFor();
    const tops = await page.evaluate(() => [...document.querySelectorAll(".pz-home-figure")].map((c) => Math.round(c.getBoundingClientRect().top)));
    expectEqual(new Set(tops).size, 1, "rows of figures");
    await context.close();
  });

  // A tile of a tiling desktop: the first page's buttons are whole and can be pressed.
  for (const locale of ["en-US", "zh-CN"]) {
    await check(`${locale}: the first page fits a window 480 px wide`, async () => {
      const { context, page, errors } = await open(locale, FIRST_RUN, { width: 480, height: 640 });
      await page.locator(".pz-ob-signin button").first().waitFor();
      const buttons = page.locator(".pz-onboarding .pz-step button");
      const seen = [];
      for (let i = 0; i < (await buttons.count()); i++) {
        const button = buttons.nth(i);
        await button.scrollIntoViewIfNeeded();
        seen.push(
          await button.evaluate((b) => {
            const r = b.getBoundingClientRect();
            const y = (r.top + r.bottom) / 2;
            // Its both ends are its own (not cut by a column or covered), and its text fits it.
            const own = (x) => b.contains(document.elementFromPoint(x, y));
            return {
              text: b.textContent.trim(),
              whole: r.left >= 0 && r.right <= innerWidth && own(r.left + 4) && own(r.right - 4) && b.scrollWidth <= b.clientWidth,
            };
          }),
        );
      }
      if (seen.length < 3) throw new Error(`only ${seen.length} buttons on the first page`);
      expectEqual(seen.filter((b) => !b.whole), [], "buttons cut");
      expectEqual(await page.evaluate(() => document.documentElement.scrollWidth <= innerWidth), true, "no sideways scroll");
      expectEqual(errors, [], "page errors");
      await context.close();
    });
  }

  for (const viewport of [SMALLEST, { width: 1024, height: 768 }]) {
    for (const locale of ["en-US", "zh-CN"]) {
      await check(`${locale}: notices on the first run cover none of its buttons at ${viewport.width} × ${viewport.height}`, async () => {
        const { context, page, errors } = await open(locale, FIRST_RUN, viewport);
        await page.locator(".pz-step-footer button").first().waitFor();
        const path = "/home/someone/.local/share/pelzan/User Data";
        for (const event of ["data-folder-full", "history-db-unusable", "data-folder-full"]) {
          await page.evaluate(([e, p]) => window.__deliver(e, { path: p, error: "No space left on device" }), [event, path]);
        }
        // The full-folder notice, told twice, stands once beside the history's.
        await waitFor(page, () => document.querySelectorAll(".pz-toast").length === 2, undefined, "two notices");
        const hits = await page.evaluate(() => {
          const notices = [...document.querySelectorAll(".pz-toast")].map((t) => t.getBoundingClientRect());
          const covered = [];
          for (const button of document.querySelectorAll(".pz-onboarding button")) {
            if (button.closest(".pz-toast")) continue;
            const r = button.getBoundingClientRect();
            if (r.width === 0) continue;
            for (const n of notices) {
              if (r.left < n.right && n.left < r.right && r.top < n.bottom && n.top < r.bottom) covered.push(button.textContent);
            }
          }
          // The footer's buttons stay inside the window.
          const outside = [...document.querySelectorAll(".pz-step-footer button")]
            .filter((b) => b.getBoundingClientRect().bottom > innerHeight)
            .map((b) => b.textContent);
          return { covered, outside };
        });
        expectEqual(hits, { covered: [], outside: [] }, "covered buttons");
        // "Skip for now" can be pressed while the notices show.
        const skip = page.locator(".pz-step-footer .pz-ob-btn--secondary");
        await skip.click({ trial: true, timeout: 5000 });
        expectEqual(errors, [], "page errors");
        await context.close();
      });
    }
  }
});
