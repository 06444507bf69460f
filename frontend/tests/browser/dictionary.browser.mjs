// Browser test of the user dictionary editor on the built main page: a word-list file chosen
// through the file input is previewed, imported, listed and saved through save_user_dictionary.
//
// Run on its own with `node tests/browser/dictionary.browser.mjs` after a build.
import { MAIN_WINDOW_ANSWERS, runSuite } from "./harness.mjs";

const dictionary = { enabled: true, entries: [{ word: "Alpha" }], threshold: 0.2, rawText: "Alpha" };

await runSuite(
  "dictionary browser tests",
  {
    answers: {
      load_config: { ...MAIN_WINDOW_ANSWERS.load_config, config: { ...MAIN_WINDOW_ANSWERS.load_config.config, userDictionary: dictionary } },
      get_user_dictionary: dictionary,
      pelzan_memory_list: [],
      pelzan_get_settings: {},
    },
  },
  async ({ page, check, expectEqual, waitFor, callsOf }) => {
    await page.locator('[data-page="dictionary"]').click();
    // The editor is the vocabulary page's plain-list tab.
    await page.getByRole("tab", { name: "Plain List" }).click();
    await page.getByRole("list", { name: "Word list" }).waitFor();

    await check("a chosen CSV is previewed, imported, listed and saved", async () => {
      const csv = "word,alias\nAlpha,alfa\nKubernetes,k8s|kube\n\"Zhang Wei\",张伟\n(bad),x\n";
      await page.getByTestId("dictionary-import-file").setInputFiles({ name: "words.csv", mimeType: "text/csv", buffer: Buffer.from(csv) });
      const dialog = page.getByRole("dialog", { name: "Import words" });
      await dialog.waitFor();
      const lines = await dialog.locator("li").allTextContents();
      expectEqual(lines, ["2 new", "1 updated", "0 already there", "1 rejected"], "preview lines");
      expectEqual(await dialog.locator(".pz-dict-import-sample").textContent(), "Kubernetes、Zhang Wei", "added sample");
      await waitFor(page, () => document.activeElement?.textContent === "Cancel", undefined, "the focus on cancel");
      await dialog.getByRole("button", { name: "Import 3" }).click();
      await dialog.waitFor({ state: "detached" });
      await page.getByText("Imported 3 words").waitFor();
      const rows = await page.locator(".pz-dict-row").evaluateAll((els) => els.map((e) => e.getAttribute("data-word")));
      expectEqual(rows, ["Alpha", "Kubernetes", "Zhang Wei"], "listed words");
      const saved = await callsOf(page, "save_user_dictionary");
      expectEqual(saved.map((a) => a.dictionary), [
        {
          enabled: true,
          entries: [{ word: "Alpha", aliases: ["alfa"] }, { word: "Kubernetes", aliases: ["k8s", "kube"] }, { word: "Zhang Wei", aliases: ["张伟"] }],
          threshold: 0.2,
          rawText: "Alpha (alfa)\nKubernetes (k8s, kube)\nZhang Wei (张伟)",
        },
      ], "saved dictionary");
    });

    await check("the same file can be chosen again", async () => {
      const csv = "Omega\n";
      for (let i = 0; i < 2; i++) {
        await page.getByTestId("dictionary-import-file").setInputFiles({ name: "again.csv", mimeType: "text/csv", buffer: Buffer.from(csv) });
        const dialog = page.getByRole("dialog", { name: "Import words" });
        await dialog.waitFor();
        await dialog.getByRole("button", { name: "Cancel" }).click();
        await dialog.waitFor({ state: "detached" });
      }
    });
  },
);
