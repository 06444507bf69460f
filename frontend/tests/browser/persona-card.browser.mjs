// Browser test of the VBTI persona card on the built main window: the poster and the avatar are
// drawn on a real canvas and sent to the scripted save command as PNG in Base64 (checked by its
// header), a cancelled save dialog is quiet, a failing native save shows the error toast, and the
// anonymised-quote switch is disabled when there is no quote.
//
// Run on its own with `node tests/browser/persona-card.browser.mjs` after a build.
import { callsOf, expectEqual, runSuite, waitFor } from "./harness.mjs";

const hour = (h, minutes = 0) => new Date(2026, 2, 3, h, minutes).getTime();
const HISTORY = ["其实这个方案可以吗？", "其实还行，先这样", "帮我整理一下今天的会议纪要"].map((content, i) => ({
  id: `r${i}`,
  timestamp: hour(10, i),
  content,
  duration: 3,
  wordCount: content.length,
}));
const PROFILE = { archetype: "反问型", headline: "先问为什么。", archetypeCode: "WHYY", purity: 91, briefTraits: [], blindSpots: [] };

runSuite(
  "persona card browser tests",
  {
    answers: {
      get_full_stats: { totalDuration: 60, totalWords: 60, totalCount: 40, todayCount: 2, activeDays: 7 },
      get_daily_activity: [],
      load_history_paged: HISTORY,
      pelzan_digital_twin_get: PROFILE,
      pelzan_get_settings: {},
      "plugin:dialog|save": "/home/ada/Pictures/card.png",
      pelzan_digital_twin_save_card_png: (args) => args.path,
    },
    permissions: ["microphone", "clipboard-read", "clipboard-write"],
  },
  async ({ page, check }) => {
    const openCard = async () => {
      await page.locator('[data-page="digital-twin"]').first().click();
      await page.getByRole("button", { name: "生成语音人格卡" }).click();
      await page.getByRole("dialog", { name: "VBTI Voice Persona Card" }).waitFor();
    };
    const toast = (title) => page.locator(".pz-toast", { hasText: title });
    // Width and height from the PNG header of the last saved picture.
    const lastSavedSize = () =>
      page.evaluate(() => {
        const saves = window.__calls.filter((c) => c.cmd === "pelzan_digital_twin_save_card_png");
        const bytes = Uint8Array.from(atob(saves.at(-1).args.pngBase64), (c) => c.charCodeAt(0));
        const view = new DataView(bytes.buffer);
        const signature = Array.from(bytes.slice(0, 8)).join(",");
        return { signature, width: view.getUint32(16), height: view.getUint32(20) };
      });
    const PNG_SIGNATURE = "137,80,78,71,13,10,26,10";
    await openCard();

    await check("the poster is saved as a 1260 × 1680 PNG under the chosen path", async () => {
      await page.getByRole("button", { name: "Save 3:4 Poster PNG" }).click();
      await toast("3:4 poster saved").waitFor();
      expectEqual(await lastSavedSize(), { signature: PNG_SIGNATURE, width: 1260, height: 1680 }, "poster PNG");
      const [dialog] = await callsOf(page, "plugin:dialog|save");
      expectEqual(dialog.options, { defaultPath: "Pelzan-VBTI-WHYY-3x4.png", filters: [{ name: "PNG Image", extensions: ["png"] }] }, "save dialog");
      const [save] = await callsOf(page, "pelzan_digital_twin_save_card_png");
      expectEqual([save.path, save.pngBase64.startsWith("data:")], ["/home/ada/Pictures/card.png", false], "save arguments");
    });

    await check("the avatar is saved as a 1080 × 1080 PNG", async () => {
      await page.getByRole("button", { name: "Save 1:1 Avatar" }).click();
      await toast("1:1 avatar saved").waitFor();
      expectEqual(await lastSavedSize(), { signature: PNG_SIGNATURE, width: 1080, height: 1080 }, "avatar PNG");
      expectEqual((await callsOf(page, "plugin:dialog|save")).at(-1).options.defaultPath, "Pelzan-VBTI-WHYY-1x1.png", "avatar name");
    });

    await check("a cancelled save dialog shows no toast and writes nothing", async () => {
      // The earlier toasts are dismissed as a user would: their nodes belong to the page.
      await page.evaluate(() => {
        window.__answers["plugin:dialog|save"] = null;
        for (const close of document.querySelectorAll(".pz-toast-close")) close.click();
      });
      await waitFor(page, () => document.querySelectorAll(".pz-toast").length === 0, undefined, "the toasts to leave");
      const before = (await callsOf(page, "pelzan_digital_twin_save_card_png")).length;
      await page.getByRole("button", { name: "Save 3:4 Poster PNG" }).click();
      await waitFor(page, () => !document.querySelector(".pz-vbti-main[disabled]"), undefined, "the export to end");
      await page.waitForTimeout(200);
      expectEqual(await page.locator(".pz-toast").count(), 0, "toasts");
      expectEqual((await callsOf(page, "pelzan_digital_twin_save_card_png")).length, before, "native saves");
    });

    await check("a failing native save shows the export-failed toast with its text", async () => {
      await page.evaluate(() => {
        window.__answers["plugin:dialog|save"] = "/home/ada/Pictures/card.png";
        window.__answers.pelzan_digital_twin_save_card_png = { error: "TWIN_INVALID_PNG" };
      });
      await page.getByRole("button", { name: "Save 3:4 Poster PNG" }).click();
      await toast("Export failed").filter({ hasText: "TWIN_INVALID_PNG" }).waitFor();
      expectEqual(await toast("3:4 poster saved").count(), 0, "success toast");
    });

    await check("the poster can be copied as an image", async () => {
      await page.getByRole("button", { name: "Copy Image" }).click();
      await page.locator(".pz-toast", { hasText: /Card image copied|Copy failed/ }).first().waitFor();
      const copied = await toast("Card image copied").count();
      if (copied === 0) throw new Error(`copy failed: ${await toast("Copy failed").textContent()}`);
    });

    await check("without any quote the anonymised-quote switch is disabled", async () => {
      await page.getByRole("dialog", { name: "VBTI Voice Persona Card" }).getByRole("button", { name: "Close" }).click();
      await page.evaluate(() => {
        window.__answers.load_history_paged = [];
      });
      await page.locator('[data-page="home"]').first().click();
      await openCard();
      const quoteSwitch = page.getByRole("switch", { name: "Show 1 anonymized quote" });
      expectEqual([await quoteSwitch.isDisabled(), await quoteSwitch.getAttribute("aria-checked")], [true, "false"], "switch");
    });
  },
);
