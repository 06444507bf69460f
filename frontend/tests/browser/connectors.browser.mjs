// Browser test of the connections tab of the settings page on the built main window: a typed search
// opens the "Coming soon" group, and a credentials form is filled and sent by keyboard alone.
//
// Run on its own with `node tests/browser/connectors.browser.mjs` after a build.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { callsOf, expectEqual, fixtures, runSuite, waitFor } from "./harness.mjs";

const CATALOGUE = JSON.parse(readFileSync(join(fixtures, "connectors.json"), "utf8"));

runSuite(
  "connectors browser tests",
  { answers: { pelzan_connectors_list: CATALOGUE, pelzan_get_settings: {}, get_daily_activity: [] } },
  async ({ page, check }) => {
    await page.evaluate((catalogue) => {
      window.__answers.pelzan_connector_connect = (args) => ({
        ...catalogue.connectors.find((c) => c.id === args.id),
        connected: true,
        account: "ada",
        itemCount: 4,
      });
    }, CATALOGUE);
    await page.locator('[data-page="settings"]').first().click();
    await page.getByRole("tab", { name: "Connections" }).click();
    await page.getByRole("searchbox", { name: "Search apps or categories" }).waitFor();

    await check("typing a search opens the Coming soon group; clearing it closes the group", async () => {
      const toggle = page.getByRole("button", { name: /^Coming soon \(/ });
      expectEqual(await toggle.getAttribute("aria-expanded"), "false", "group at first");
      await page.getByRole("searchbox").fill("calendar");
      await page.getByRole("article", { name: "Google Calendar" }).waitFor();
      expectEqual(await page.getByRole("button", { name: "Coming soon (2)" }).getAttribute("aria-expanded"), "true", "group while searching");
      await page.getByRole("searchbox").fill("");
      await waitFor(page, () => !document.querySelector('[aria-label="Google Calendar"]'), undefined, "the group to close");
    });

    await check("the gitlab form is filled and sent by keyboard", async () => {
      const gitlab = page.getByRole("article", { name: "GitLab" });
      await gitlab.getByRole("button", { name: "Connect" }).focus();
      await page.keyboard.press("Enter");
      const url = gitlab.getByLabel("GitLab URL");
      await url.waitFor();
      await url.focus();
      await page.keyboard.press("Tab");
      await page.keyboard.type("glpat-secret-1");
      await page.keyboard.press("Enter");
      await page.locator(".pz-toast", { hasText: "Connected GitLab, read 4 items" }).waitFor();
      const [sent] = await callsOf(page, "pelzan_connector_connect");
      expectEqual(sent, { id: "gitlab", config: { baseUrl: "https://gitlab.com" }, secrets: { token: "glpat-secret-1" } }, "connect request");
      await gitlab.getByText("Connected", { exact: true }).waitFor();
      const logged = JSON.stringify(await callsOf(page, "log_from_frontend"));
      if (logged.includes("glpat-secret")) throw new Error("the token reached a log line");
    });
  },
);
