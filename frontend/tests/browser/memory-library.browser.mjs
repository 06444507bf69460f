// Browser test of the memory library page on the built main window: the edit mode's kind select
// used by keyboard only, its list shown whole over the page (not cut off by the card), and the
// patch that the save sends. Experimental pages are switched on in local storage.
//
// Run on its own with `node tests/browser/memory-library.browser.mjs` after a build.
import { callsOf, expectEqual, runSuite, waitFor } from "./harness.mjs";

/** The focused element as a person would name it: role and accessible name or text. */
const focused = (page) =>
  page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body) return null;
    return { role: el.getAttribute("role") ?? el.tagName.toLowerCase(), name: el.getAttribute("aria-label") ?? el.textContent?.trim() ?? "" };
  });

const ITEMS = [
  { id: "m1", kind: "memo", text: "Call the printer about the invoice", note: null, status: "pending", createdAt: 1, updatedAt: 1765843200000, aliases: [], hits: 0 },
  { id: "t1", kind: "term", text: "Pelzan", note: null, status: "approved", createdAt: 1, updatedAt: 1765843200000, aliases: ["Pelsan"], hits: 4 },
];

runSuite(
  "memory library browser tests",
  { answers: { pelzan_memory_list: ITEMS, pelzan_memory_update: ITEMS[0] } },
  async ({ page, check }) => {
    // The experimental pages switched on, the interface in English, then the page started again.
    await page.evaluate(() => {
      localStorage.setItem("pelzan.showExperimentalPanels", "1");
      localStorage.setItem("pelzan.language", "en");
    });
    await page.reload({ waitUntil: "load" });
    await page.locator('[data-page="library"]').first().click();
    await page.getByRole("heading", { name: "Memory" }).waitFor();

    await check("the page lists the pending item with the tab counts", async () => {
      const tabs = await page.getByRole("tab").allTextContents();
      expectEqual(tabs, ["Pending1", "To-do", "Meeting", "Memo1", "Idea", "Dictionary1"], "tabs");
      const list = await callsOf(page, "pelzan_memory_list");
      expectEqual(list[0], { kind: "all", query: "" }, "list arguments");
    });

    await check("the kind select of the edit mode works by keyboard alone", async () => {
      const card = page.locator('[data-item="m1"]');
      await card.getByRole("button", { name: "Edit" }).focus();
      await page.keyboard.press("Enter");
      await card.getByRole("textbox").waitFor();
      await page.keyboard.press("Tab");
      expectEqual(await focused(page), { role: "button", name: "Category" }, "focus on the select");

      await page.keyboard.press("ArrowDown");
      await waitFor(page, () => document.activeElement?.getAttribute("role") === "option", undefined, "the selected option to take the focus");
      expectEqual(await focused(page), { role: "option", name: "Memo" }, "focus on the selected option");
      // The list is shown whole: nothing around the card covers or clips its options.
      const visible = await page.evaluate(() =>
        [...document.querySelectorAll('[role="option"]')].map((o) => {
          const r = o.getBoundingClientRect();
          const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
          return o.contains(hit);
        }),
      );
      expectEqual(visible, [true, true, true, true, true], "options reachable on screen");

      await page.keyboard.press("ArrowDown");
      expectEqual(await focused(page), { role: "option", name: "Idea" }, "moved down");
      await page.keyboard.press("End");
      await page.keyboard.press("ArrowDown");
      expectEqual(await focused(page), { role: "option", name: "To-do" }, "wrapped to the first");
      await page.keyboard.press("ArrowUp");
      await page.keyboard.press("ArrowUp");
      expectEqual(await focused(page), { role: "option", name: "Idea" }, "back up to Idea");
      await page.keyboard.press("Enter");
      expectEqual(await focused(page), { role: "button", name: "Category" }, "focus back on the button");
      expectEqual(await card.getByRole("button", { name: "Category" }).textContent(), "Idea", "chosen kind");
      await page.getByRole("listbox").waitFor({ state: "detached" });

      await page.keyboard.press("ArrowUp");
      await waitFor(page, () => document.activeElement?.getAttribute("role") === "option", undefined, "the list to open again");
      await page.keyboard.press("Escape");
      expectEqual(await focused(page), { role: "button", name: "Category" }, "Escape returns the focus");
      // Escape closed only the list: the card is still in edit mode.
      await card.getByRole("textbox").waitFor();

      // Tab from the open list closes it and moves on from the select, as from a closed one.
      await page.keyboard.press("ArrowDown");
      await waitFor(page, () => document.activeElement?.getAttribute("role") === "option", undefined, "the list to open");
      await page.keyboard.press("Tab");
      expectEqual(await focused(page), { role: "button", name: "Cancel" }, "Tab moves on to Cancel");
      await page.keyboard.press("Tab");
      expectEqual(await focused(page), { role: "button", name: "Save" }, "focus on Save");
      await page.keyboard.press("Enter");
      await waitFor(page, () => window.__calls.some((c) => c.cmd === "pelzan_memory_update"), undefined, "the update");
      expectEqual(
        await callsOf(page, "pelzan_memory_update"),
        [{ id: "m1", patch: { text: "Call the printer about the invoice", kind: "idea" } }],
        "update",
      );
    });
  },
);
