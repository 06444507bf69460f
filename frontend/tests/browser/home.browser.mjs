// Browser test of the home page on the built main page: the 24 × 7 activity grid from a fixture,
// and Enter on a day's tile opens its diary. Run on its own with `node tests/browser/home.browser.mjs`
// after a build.
import { MAIN_WINDOW_ANSWERS, runSuite } from "./harness.mjs";

// Days before today that had dictations, with their counts (dates in local time, as the page sees them).
const ACTIVE = [
  [0, 4],
  [1, 2],
  [9, 8],
  [40, 1],
];
const pad = (n) => String(n).padStart(2, "0");
const now = new Date();
const activity = ACTIVE.map(([back, count]) => {
  const d = new Date(now.getFullYear(), now.getMonth(), now.getDate() - back);
  return { date: `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`, count };
});

const answers = {
  get_daily_activity: activity,
  get_full_stats: { totalDuration: 600, totalWords: 1200, totalCount: 15, todayCount: 4, activeDays: 4 },
  pelzan_metrics: { last30: { rapport: 0.5 } },
  get_day_diary: { count: 8, summary: "Planned the launch and answered the team.", stale: false },
};

runSuite("home browser tests", { answers: { ...MAIN_WINDOW_ANSWERS, ...answers } }, async ({ page, check, expectEqual, waitFor }) => {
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
});
