// Browser test of the About tab and the update dialog on the built main window: a check finds a
// version, the install reports progress through `download-progress` events pushed by the scripted
// native side, the bar moves, and a cancel returns to "Install now" without an error.
//
// Run on its own with `node tests/browser/update.browser.mjs` after a build.
import { callsOf, expectEqual, runSuite, waitFor } from "./harness.mjs";

const MIB = 1_048_576;
const FOUND = {
  version: "2.1.0",
  currentVersion: "2.0.0",
  date: "2026-12-01",
  notes: "修复若干问题\n---\nFixes a few things",
  url: "https://updates.example/pelzan-2.1.0.exe",
  signature: "c2lnbmF0dXJl",
};

runSuite("update dialog browser tests", { answers: { get_app_version: "2.0.0", cancel_download_v2: null } }, async ({ page, check }) => {
  await page.evaluate(() => localStorage.setItem("pelzan.language", "en"));
  await page.reload({ waitUntil: "load" });
  await page.evaluate((found) => {
    window.__answers.check_for_updates_v2 = () => found;
    // The install stays pending until the test ends it, as a running download does.
    window.__answers.download_and_install_update_v2 = () =>
      new Promise((resolve, reject) => {
        window.__install = { resolve, reject };
      });
  }, FOUND);
  await page.getByRole("button", { name: "Settings" }).first().click();
  await page.getByRole("tab", { name: "About" }).click();
  const dialog = page.getByRole("dialog");
  const barWidth = () =>
    page.evaluate(() => document.querySelector(".pz-update-bar-fill")?.getBoundingClientRect().width ?? -1);

  await check("the About tab shows the current version", async () => {
    await page.getByText("Current version v2.0.0").waitFor();
  });

  await check("checking finds the version and opens the dialog with its English notes", async () => {
    await page.getByRole("button", { name: "Check for updates" }).click();
    await dialog.getByText("Current: 2.0.0, Latest: 2.1.0").waitFor();
    await dialog.getByText("Fixes a few things").waitFor();
    expectEqual(await callsOf(page, "check_for_updates_v2"), [{ language: "en" }], "check arguments");
  });

  await check("installing sends the checked url and signature, and the bar follows the events", async () => {
    await dialog.getByRole("button", { name: "Install now" }).click();
    await waitFor(page, () => window.__install !== undefined, undefined, "the install command");
    expectEqual(
      await callsOf(page, "download_and_install_update_v2"),
      [{ url: FOUND.url, signature: FOUND.signature }],
      "install arguments",
    );
    await waitFor(page, () => window.__calls.some((c) => c.cmd === "plugin:event|listen" && c.args.event === "download-progress"), undefined, "the progress subscription");
    await page.evaluate((mib) => window.__deliver("download-progress", { downloaded: 2 * mib, totalSize: 20 * mib, progress: 10 }), MIB);
    await dialog.getByText("Downloading… 10%").waitFor();
    await dialog.getByText("2.0 MB / 20.0 MB").waitFor();
    // The bar eases towards each figure; a loaded machine draws the easing late, so the test
    // waits for the width it needs rather than for a time.
    await waitFor(
      page,
      () => (document.querySelector(".pz-update-bar-fill")?.getBoundingClientRect().width ?? 0) > 0,
      undefined,
      "the bar at 10 %",
    );
    const early = await barWidth();
    await page.evaluate((mib) => window.__deliver("download-progress", { downloaded: 12 * mib, totalSize: 20 * mib, progress: 60 }), MIB);
    await dialog.getByText("Downloading… 60%").waitFor();
    await waitFor(
      page,
      (least) => (document.querySelector(".pz-update-bar-fill")?.getBoundingClientRect().width ?? -1) > least,
      early * 4,
      "the bar to follow the download",
    ).catch(async () => {
      throw new Error(`bar did not move: ${early} -> ${await barWidth()}`);
    });
    // No way out but Cancel while downloading.
    await page.keyboard.press("Escape");
    await dialog.getByRole("button", { name: "Cancel" }).waitFor();
    expectEqual(await dialog.getByRole("button", { name: "Close" }).count(), 0, "close buttons while downloading");
  });

  await check("cancelling returns to Install now without the cancellation error", async () => {
    await dialog.getByRole("button", { name: "Cancel" }).click();
    await dialog.getByRole("button", { name: "Install now" }).waitFor();
    await page.evaluate(() => window.__install.reject("Download cancelled"));
    await page.waitForTimeout(200);
    expectEqual(await callsOf(page, "cancel_download_v2"), [{}], "cancel calls");
    expectEqual(await dialog.getByRole("alert").count(), 0, "error alerts");
    expectEqual(await dialog.getByRole("button", { name: "Install now" }).count(), 1, "install buttons");
  });
});
