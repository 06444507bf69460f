// Browser test of the home page on the built main page: the 24 × 7 activity grid from a fixture,
// and Enter on a day's tile opens its diary. Run on its own with `node tests/browser/home.browser.mjs`
// after a build.
import { check, expectEqual, FLAGS, loadConfigAnswer, runBrowserTest, scriptedNative, waitFor } from "./harness.mjs";

// Days before today that had dictations, with their counts.
const ACTIVE = [
  [0, 4],
  [1, 2],
  [9, 8],
  [40, 1],
];

function activityFixture(active) {
  const pad = (n) => String(n).padStart(2, "0");
  const now = new Date();
  window.__handlers = {
    get_daily_activity: () =>
      active.map(([back, count]) => {
        const d = new Date(now.getFullYear(), now.getMonth(), now.getDate() - back);
        return { date: `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`, count };
      }),
    get_day_diary: ({ date }) => ({ date, count: 8, summary: "Planned the launch and answered the team.", stale: false }),
  };
}

runBrowserTest("home browser tests", async ({ origin, launch, newContext }) => {
  const browser = await launch(FLAGS);
  const context = await newContext(browser);
  // Granted, so that the shell's start-up permission check raises no dialog over the page.
  await context.grantPermissions(["microphone"], { origin });
  await context.addInitScript(scriptedNative, {
    load_config: loadConfigAnswer({ tutorialCompleted: true }),
    load_history: [],
    check_model_exists_cmd: true,
    get_full_stats: { totalDuration: 600, totalWords: 1200, totalCount: 15, todayCount: 4, activeDays: 4 },
    pelzan_metrics: { last30: { rapport: 0.5 } },
    "plugin:window|is_maximized": false,
  });
  await context.addInitScript(activityFixture, ACTIVE);
  const page = await context.newPage();
  const problems = [];
  page.on("pageerror", (e) => problems.push(e.message));
  await page.goto(`${origin}/index.html`, { waitUntil: "load" });
  await page.locator(".pz-heatmap-grid").waitFor();

  await check("the grid has 24 columns of 7 tiles, Monday first, with the fixture's active days", async () => {
    await waitFor(page, () => document.querySelectorAll("button.pz-heat-tile[data-date]").length === 4, undefined, "four active tiles");
    const shape = await page.evaluate(() => {
      const weeks = [...document.querySelectorAll(".pz-heatmap-week")];
      const first = weeks[0].firstElementChild;
      const date = first.dataset.date ?? first.getAttribute("title").split(" ")[0];
      const [y, m, d] = date.split("-").map(Number);
      const boxes = weeks.map((w) => w.getBoundingClientRect().left);
      return {
        columns: weeks.length,
        rows: weeks.map((w) => w.children.length),
        firstIsMonday: new Date(y, m - 1, d).getDay() === 1,
        leftToRight: boxes.every((x, i) => i === 0 || x > boxes[i - 1]),
        levels: [...document.querySelectorAll("button.pz-heat-tile")].map((b) => b.dataset.level),
      };
    });
    expectEqual(shape.columns, 24, "columns");
    expectEqual(shape.rows, Array(24).fill(7), "rows");
    expectEqual([shape.firstIsMonday, shape.leftToRight], [true, true], "layout");
    expectEqual(shape.levels, ["1", "4", "1", "2"], "levels in date order");
  });

  await check("Enter on a tile opens its diary", async () => {
    const tile = page.locator("button.pz-heat-tile[data-level='4']");
    await tile.focus();
    await page.keyboard.press("Enter");
    await page.locator(".pz-diary-card").getByText("Planned the launch and answered the team.").waitFor();
    expectEqual(await tile.getAttribute("aria-pressed"), "true", "pressed state");
    await page.keyboard.press("Escape");
    await waitFor(page, () => document.querySelector(".pz-diary-card") === null, undefined, "the card to close");
  });

  await check("the page reports no error", async () => expectEqual(problems, [], "page errors"));
});
