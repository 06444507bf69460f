// Browser test of the history view on the built main page: the reveal of further records when the
// load-more button scrolls near the visible area, one recording playing at a time (the scripted
// get_history_audio answers the bytes of a real WAV file), and a click on a row with selected text.
//
// Run on its own with `node tests/browser/history.browser.mjs` after a build.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { fixtures, runSuite } from "./harness.mjs";

const now = Date.now();
const records = Array.from({ length: 80 }, (_, i) => ({
  id: `r${i}`,
  timestamp: now - i * 600_000,
  content: `dictation number ${i}`,
  duration: 4,
  wordCount: 3,
}));
const wav = [...readFileSync(join(fixtures, "speech_hello_16k.wav"))];

await runSuite(
  "history browser tests",
  {
    answers: {
      load_history: records,
      get_history_retention: { days: null },
      list_history_audio: [
        { historyId: "r0", durationMs: 1500, retryText: null },
        { historyId: "r1", durationMs: 1500, retryText: null },
      ],
      get_history_audio: wav,
    },
  },
  async ({ page, check, expectEqual, waitFor, callsOf }) => {
    await page.locator('[data-page="memory"]').click();
    await page.locator(".pz-history-row").first().waitFor();
    const rowCount = () => page.locator(".pz-history-row").count();

    await check("scrolling the load-more button near the visible area reveals the rest", async () => {
      expectEqual(await rowCount(), 50, "first screen");
      expectEqual(await page.locator(".pz-history-more button").textContent(), "Load 30 more", "button");
      await page.evaluate(() => {
        const more = document.querySelector(".pz-history-more");
        let scroller = more.parentElement;
        while (scroller && !/(auto|scroll)/.test(getComputedStyle(scroller).overflowY)) scroller = scroller.parentElement;
        const box = scroller ? scroller.getBoundingClientRect() : { bottom: innerHeight };
        const gap = more.getBoundingClientRect().top - box.bottom;
        // Leave the button 100 px below the visible area: inside the 160 px margin.
        if (scroller) scroller.scrollTop += gap - 100;
        else window.scrollBy(0, gap - 100);
      });
      await waitFor(page, () => document.querySelectorAll(".pz-history-row").length === 80, undefined, "80 rows");
      await page.getByText("All 80 records shown").waitFor();
      await page.getByRole("searchbox").fill("dictation");
      await waitFor(page, () => document.querySelectorAll(".pz-history-row").length === 50, undefined, "50 rows again");
      await page.getByRole("searchbox").fill("");
    });

    await check("a search field shows one clear button: the view's own", async () => {
      const field = page.getByRole("searchbox");
      await field.fill("dictation");
      await field.focus();
      await field.hover();
      expectEqual(await page.locator(".pz-history-search button").count(), 1, "the view's clear buttons");
      // The engine draws its own clear button only in a search field: the field looks the same
      // as a plain text field with the same text (and the search field's box sizing) when none
      // is drawn.
      const input = page.locator(".pz-history-search input");
      const asSearch = await input.screenshot();
      await input.evaluate((el) => {
        el.style.boxSizing = getComputedStyle(el).boxSizing;
        el.type = "text";
      });
      const asText = await input.screenshot();
      await input.evaluate((el) => {
        el.type = "search";
        el.style.boxSizing = "";
      });
      if (!asSearch.equals(asText)) throw new Error("the search field draws a clear button of its own");
      await page.locator(".pz-history-search button").click();
      expectEqual(await field.inputValue(), "", "text after the view's clear button");
    });

    await check("starting a second recording stops the first", async () => {
      await page.evaluate(() => document.querySelector(".pz-content, main")?.scrollTo?.(0, 0));
      const row = (id) => page.locator(`.pz-history-row[data-id="${id}"]`);
      await row("r0").hover();
      await row("r0").getByRole("button", { name: "Play recording" }).click();
      await waitFor(page, () => document.querySelector('[data-id="r0"] [aria-pressed="true"]') !== null, undefined, "r0 playing");
      await row("r1").hover();
      await row("r1").getByRole("button", { name: "Play recording" }).click();
      await waitFor(page, () => document.querySelector('[data-id="r1"] [aria-pressed="true"]') !== null, undefined, "r1 playing");
      expectEqual(await page.locator('[data-id="r0"] [aria-pressed="true"]').count(), 0, "r0 still pressed");
      expectEqual((await callsOf(page, "get_history_audio")).map((a) => a.historyId), ["r0", "r1"], "fetched recordings");
      expectEqual(await page.getByText("Recording action failed").count(), 0, "failure toasts");
      await row("r1").getByRole("button", { name: "Stop" }).click();
      await waitFor(page, () => document.querySelector('.pz-history-row [aria-pressed="true"]') === null, undefined, "nothing playing");
    });

    await check("a click on a row with selected text does not fold it", async () => {
      const row = page.locator('.pz-history-row[data-id="r5"]');
      await row.click();
      expectEqual(await row.getAttribute("data-expanded"), "true", "expanded by a click");
      await page.evaluate(() => {
        const text = document.querySelector('.pz-history-row[data-id="r5"] .pz-history-content').firstChild;
        const range = document.createRange();
        range.setStart(text, 0);
        range.setEnd(text, 9);
        const selection = getSelection();
        selection.removeAllRanges();
        selection.addRange(range);
      });
      await row.locator(".pz-history-time").dispatchEvent("click");
      expectEqual(await row.getAttribute("data-expanded"), "true", "still expanded");
      await page.evaluate(() => getSelection().removeAllRanges());
      await row.locator(".pz-history-time").click();
      expectEqual(await row.getAttribute("data-expanded"), "false", "folded without a selection");
    });
  },
);
