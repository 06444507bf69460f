// Browser test of the main window in a narrow window, as a tile of a tiling desktop gives it (four
// tiles of 360 px, three of 480 px), in English and Chinese: the sidebar is a rail narrower than
// at full width whose every entry can be reached (by its icon, and through the menu it unfolds
// over the page), and no text of the home view is broken inside a word or runs out of its box.
// Run on its own with `node tests/browser/narrow-window.browser.mjs` after a build.
import { MAIN_WINDOW_ANSWERS, runBrowsers, scriptedNative } from "./harness.mjs";

const today = new Date();
const daysAgo = (n) => {
  const d = new Date(today.getFullYear(), today.getMonth(), today.getDate() - n);
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;
};

const HOME = {
  ...MAIN_WINDOW_ANSWERS,
  pelzan_auth_status: { loggedIn: true, email: "someone@example.com" },
  // The widest figures a cell has to hold, and days of activity: the summary and the diary's note show.
  get_full_stats: { totalDuration: 3_600_000, totalWords: 12_345_678, totalCount: 150, todayCount: 4242, activeDays: 4 },
  get_daily_activity: [0, 1, 2, 9].map((n) => ({ date: daysAgo(n), count: 3 + n })),
  pelzan_metrics: { last30: { rapport: 0.87 } },
  // The shipped model is missing and the catalogue's model cannot run here: the home page says so.
  check_model_exists_cmd: false,
  get_asr_model_list: [
    { preset: { id: "qwen3-asr-1.7b", name: "Qwen3 ASR 1.7B", downloadUrls: [{ name: "a", url: "u" }] }, runnable: false, architecture: "qwen3_asr" },
  ],
};

// Every entry of the sidebar, main list and foot, by the page it shows.
const ENTRIES = ["home", "digital-twin", "dictionary", "memory", "skills", "settings", "account"];

// Runs in the page: the words of `root`'s text that take more than one line, and the text that
// reaches past its box or the window. A word is a run of letters, digits and marks between spaces,
// dashes and slashes (where a line may break) and Chinese characters (each of which may end a line).
function brokenWords(root) {
  const word = /[^\s\-\u2010-\u2015/\p{Script=Han}\u3000-\u303f\uff00-\uffef]+/gu;
  const range = document.createRange();
  const broken = [];
  const overflowing = [];
  let words = 0;
  const walker = document.createTreeWalker(document.querySelector(root), NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const owner = node.parentElement;
    if (!owner || owner.closest("[hidden], [aria-hidden='true']") || owner.getClientRects().length === 0) continue;
    for (const match of node.textContent.matchAll(word)) {
      range.setStart(node, match.index);
      range.setEnd(node, match.index + match[0].length);
      const lines = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top)));
      words++;
      if (lines.size > 1) broken.push(`"${match[0]}" on ${lines.size} lines`);
    }
    // The text's own box: the nearest one that is not inline. A box that scrolls sideways (the
    // activity grid) holds more than it shows on purpose.
    let box = owner;
    while (box.parentElement && getComputedStyle(box).display.startsWith("inline")) box = box.parentElement;
    if (box.closest(".pz-heatmap")) continue;
    range.selectNodeContents(node);
    const edge = box.getBoundingClientRect();
    for (const r of range.getClientRects()) {
      if (r.width > 0 && (r.right > edge.right + 0.5 || r.left < edge.left - 0.5 || r.right > innerWidth))
        overflowing.push(`"${node.textContent.trim()}" reaches past its box`);
    }
    if (box.scrollWidth > box.clientWidth + 1 && getComputedStyle(box).overflowX !== "auto")
      overflowing.push(`"${box.textContent.trim().slice(0, 40)}" is wider than its box`);
  }
  return { words, broken, overflowing: [...new Set(overflowing)] };
}

runBrowsers("narrow-window browser tests", async ({ origin, launch, newContext, check, expectEqual, waitFor }) => {
  const browser = await launch();
  const open = async (locale, viewport) => {
    const context = await newContext(browser, { locale, viewport, reducedMotion: "reduce" });
    await context.addInitScript(scriptedNative, { answers: HOME, label: "main" });
    const page = await context.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(e.message));
    await page.goto(`${origin}/index.html`, { waitUntil: "load" });
    await page.locator(".pz-home-figures").waitFor();
    // The figures count up to their values; wait for the widest.
    await waitFor(page, () => document.querySelectorAll(".pz-home-figure-value")[2]?.textContent.includes("678"), undefined, "the figures");
    await page.locator("[data-notice='built-in-missing']").waitFor();
    return { context, page, errors };
  };
  const sidebarWidth = (page) => page.evaluate(() => document.querySelector(".pz-sidebar").getBoundingClientRect().width);

  const { context: wide, page: widePage } = await open("en-US", { width: 1280, height: 820 });
  const fullWidth = await sidebarWidth(widePage);
  await wide.close();

  for (const width of [360, 480]) {
    for (const locale of ["en-US", "zh-CN"]) {
      await check(`${locale} at ${width} px: the home view's words are whole and inside their boxes`, async () => {
        const { context, page, errors } = await open(locale, { width, height: 760 });
        const text = await page.evaluate(brokenWords, ".pz-home");
        expectEqual(text.broken, [], "words broken inside");
        expectEqual(text.overflowing, [], "text past its box");
        if (text.words < 20) throw new Error(`only ${text.words} words in the home view`);
        expectEqual(await page.evaluate(() => document.documentElement.scrollWidth <= innerWidth), true, "no sideways scroll of the window");
        expectEqual(errors, [], "page errors");
        await context.close();
      });

      await check(`${locale} at ${width} px: the sidebar is a rail whose every entry can be reached`, async () => {
        const { context, page, errors } = await open(locale, { width, height: 760 });
        const rail = await sidebarWidth(page);
        if (!(rail < fullWidth / 2)) throw new Error(`the sidebar is ${rail} px wide, at full width ${fullWidth} px`);
        // Each entry is whole in the window, named, and shows its page when pressed.
        for (const id of ENTRIES) {
          const entry = page.locator(`.pz-sidebar [data-page="${id}"]`);
          const seen = await entry.evaluate((b) => {
            const r = b.getBoundingClientRect();
            const own = b.contains(document.elementFromPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2));
            return { whole: r.left >= 0 && r.right <= innerWidth && r.top >= 0 && r.bottom <= innerHeight && own, named: (b.getAttribute("aria-label") ?? "") !== "" };
          });
          expectEqual(seen, { whole: true, named: true }, `the ${id} entry`);
          await entry.click();
          await waitFor(page, (p) => document.querySelector(".pz-stage")?.dataset.page === p, id, `the ${id} page`);
        }
        await page.locator('.pz-sidebar [data-page="home"]').click();

        // The menu unfolds the whole list with its labels over the page, which stays where it was.
        const stageBefore = await page.evaluate(() => document.querySelector(".pz-stage").getBoundingClientRect().left);
        await page.locator(".pz-brand-expand").click();
        const menu = page.locator('.pz-sidebar[data-overlay="true"]');
        await menu.waitFor();
        const unfolded = await page.evaluate(() => ({
          width: document.querySelector(".pz-sidebar").getBoundingClientRect().width,
          inWindow: document.querySelector(".pz-sidebar").getBoundingClientRect().right <= innerWidth,
          labels: [...document.querySelectorAll(".pz-sidebar .pz-nav-list .pz-nav-label")].map((l) => l.scrollWidth <= l.clientWidth),
          stage: document.querySelector(".pz-stage").getBoundingClientRect().left,
          focus: document.activeElement?.dataset.page,
        }));
        expectEqual(
          { ...unfolded, width: unfolded.width > rail, labels: unfolded.labels.length >= ENTRIES.length - 1 && unfolded.labels.every(Boolean) },
          { width: true, inWindow: true, labels: true, stage: stageBefore, focus: "home" },
          "the unfolded menu",
        );
        // A choice shows its page and folds the menu; Escape and a click beside it fold it too.
        await menu.locator('[data-page="memory"]').click();
        await menu.waitFor({ state: "detached" });
        expectEqual(await page.evaluate(() => document.querySelector(".pz-stage").dataset.page), "memory", "the chosen page");
        await page.locator(".pz-brand-expand").click();
        await menu.waitFor();
        await page.keyboard.press("Escape");
        await menu.waitFor({ state: "detached" });
        await page.locator(".pz-brand-expand").click();
        await menu.waitFor();
        await page.mouse.click(width - 20, 400);
        await menu.waitFor({ state: "detached" });
        // Tab past its last entry, the account, moves on to the page (the home view's activity
        // grid) and folds it.
        await page.locator('.pz-sidebar [data-page="home"]').click();
        await page.locator(".pz-brand-expand").click();
        await menu.waitFor();
        await menu.locator('[data-page="account"]').focus();
        await page.keyboard.press("Tab");
        await menu.waitFor({ state: "detached" });
        expectEqual(await page.evaluate(() => !!document.activeElement?.closest(".pz-stage")), true, "the focus in the page");
        // The choice for a wide window is left as it was.
        expectEqual(await page.evaluate(() => localStorage.getItem("pelzan.sidebarCollapsed")), null, "the stored choice");
        expectEqual(errors, [], "page errors");
        await context.close();
      });
    }
  }

  await check("a window widened past narrow shows the sidebar as the user left it", async () => {
    const { context, page } = await open("en-US", { width: 360, height: 760 });
    await page.locator(".pz-brand-expand").click();
    await page.locator('.pz-sidebar[data-overlay="true"]').waitFor();
    await page.setViewportSize({ width: 1280, height: 820 });
    await waitFor(page, (w) => document.querySelector(".pz-sidebar")?.getBoundingClientRect().width === w, fullWidth, "the full sidebar");
    expectEqual(await page.locator('.pz-sidebar[data-overlay="true"]').count(), 0, "menus left unfolded");
    await context.close();
  });
});
