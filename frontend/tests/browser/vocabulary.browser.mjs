// Browser test of the vocabulary page's profile import on the built main window, with the
// clipboard permissions granted: an assistant's answer put on the clipboard is offered after the
// window regains focus, "Fill" puts it into the paste field, and the import shows the new people.
//
// Run on its own with `node tests/browser/vocabulary.browser.mjs` after a build.
import { callsOf, expectEqual, runSuite, waitFor } from "./harness.mjs";

const GRAPH = {
  version: 1,
  entities: [{ id: "o_acme", name: "Acme", kind: "org", summary: "Client", aliases: [], corrections: [], firstSeen: "2026-01-01", lastSeen: "2026-01-01", mentions: 2, source: "manual" }],
  edges: [],
};
const ANSWER = [
  "Here is your profile:",
  "[PELZAN-PROFILE]",
  "```",
  "People:",
  "- Dora Lee | Analyst | Related: Acme",
  "- Emil | Designer | Fix: Emile",
  "Organizations:",
  "- Acme | Client",
  "Terms:",
  "- Zettelkasten (settle custom)",
  "```",
  "[/PELZAN-PROFILE]",
].join("\n");

runSuite(
  "vocabulary browser tests",
  {
    answers: { pelzan_context_get: GRAPH, save_user_dictionary: null, pelzan_get_settings: {}, "plugin:opener|open_url": null },
    permissions: ["microphone", "clipboard-read", "clipboard-write"],
  },
  async ({ page, origin, context, check }) => {
    await context.grantPermissions(["microphone", "clipboard-read", "clipboard-write"], { origin });
    await page.evaluate(() => localStorage.setItem("pelzan.language", "en"));
    await page.reload({ waitUntil: "load" });
    await page.evaluate(() => {
      let stored = null;
      window.__answers.pelzan_context_save = (args) => (stored = args.graph);
      window.__answers.pelzan_set_settings = (args) => args.settings;
      window.__stored = () => stored;
    });
    await page.getByRole("button", { name: "Vocabulary" }).first().click();
    await page.locator('[data-company="Acme"]').waitFor();

    await check("a profile on the clipboard is offered after the window regains focus", async () => {
      await page.getByRole("button", { name: "Import from AI" }).click();
      await page.getByPlaceholder("Paste the answer here…").waitFor();
      await page.evaluate((text) => navigator.clipboard.writeText(text), ANSWER);
      await page.evaluate(() => window.dispatchEvent(new Event("focus")));
      await page.getByRole("button", { name: "Profile detected in clipboard · Fill" }).click();
      expectEqual(await page.getByPlaceholder("Paste the answer here…").inputValue(), ANSWER, "pasted text");
      await page.getByText("3 people and teams").waitFor();
    });

    await check("the import saves the graph and the dictionary, and the page shows the new people", async () => {
      await page.getByRole("button", { name: "Import into Memory" }).click();
      await page.getByText("Memory and dictionary updated").waitFor();
      await page.locator('[data-person="Emil"]').waitFor();
      // Dora is a member of no company: she is among the other people.
      await page.locator('[data-person="Dora Lee"]').waitFor();
      const saved = await page.evaluate(() => window.__stored());
      expectEqual(saved.entities.map((e) => e.name), ["Acme", "Dora Lee", "Emil"], "saved entities");
      const relation = saved.edges.find((e) => e.rel === "RELATED_TO");
      expectEqual([relation?.srcId, relation?.dstId, relation?.fact], ["p_dora_lee", "o_acme", "Dora Lee ↔ Acme"], "relation");
      const dictionary = (await callsOf(page, "save_user_dictionary"))[0]?.dictionary;
      expectEqual(
        dictionary?.entries,
        [{ word: "Dora Lee" }, { word: "Emil", aliases: ["Emile"] }, { word: "Acme" }, { word: "Zettelkasten", aliases: ["settle custom"] }],
        "saved dictionary",
      );
      await waitFor(page, () => !document.querySelector(".pz-import"), undefined, "the dialog to close");
    });
  },
);
