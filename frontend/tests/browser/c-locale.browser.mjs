// Browser test of the main page on a desktop whose locale is C.UTF-8, where WebKitGTK on its own
// reports the language "C", which is no language tag: every Intl constructor and toLocale* call
// throws for it. The C locale's messages are English: the page starts in English and stores
// "en-US", never "C"; it replaces a "C" an earlier run stored, detects again the fallback an
// earlier version stored for "C", keeps a language chosen in the settings, and renders the pages
// that write dates and times (the account page after a sign-in, the history page with a record
// older than yesterday).
//
// Run on its own with `node tests/browser/c-locale.browser.mjs` after a build.
import { MAIN_WINDOW_ANSWERS, runBrowsers, scriptedNative } from "./harness.mjs";

const DAY = 24 * 60 * 60 * 1000;
const ME = { loggedIn: true, email: "ada@example.com", me: { user: { email: "ada@example.com" } } };

const answers = (overrides) => ({
  ...MAIN_WINDOW_ANSWERS,
  pelzan_get_settings: {},
  get_daily_activity: [],
  get_full_stats: { totalDuration: 0, totalWords: 0, totalCount: 0, todayCount: 0, activeDays: 0 },
  get_history_retention: { days: null },
  list_history_audio: [],
  pelzan_invite_link: { code: "K7Q2", url: "https://example.com/invite?code=K7Q2" },
  pelzan_me: ME,
  ...overrides,
});

runBrowsers("C locale browser tests", async ({ origin, launch, newContext, check, expectEqual, waitFor }) => {
  const browser = await launch();
  // A page whose browser reports `language`, with `stored` in the stored-language entry (none when null).
  const open = async (pageAnswers, { language = "C", stored = null, source = null } = {}) => {
    const context = await newContext(browser, { reducedMotion: "reduce" });
    await context.addInitScript(scriptedNative, { answers: pageAnswers, label: "main" });
    await context.addInitScript(
      ({ language, stored, source }) => {
        Object.defineProperty(Navigator.prototype, "language", { get: () => language, configurable: true });
        Object.defineProperty(Navigator.prototype, "languages", { get: () => [language], configurable: true });
        if (sessionStorage.getItem("prepared") === null) {
          sessionStorage.setItem("prepared", "1");
          if (stored !== null) localStorage.setItem("pelzan.language", stored);
          if (source !== null) localStorage.setItem("pelzan.languageSource", source);
        }
      },
      { language, stored, source },
    );
    const page = await context.newPage();
    const problems = [];
    page.on("pageerror", (e) => problems.push(e.message));
    await page.goto(`${origin}/index.html`, { waitUntil: "load" });
    return { context, page, problems };
  };
  const storedLanguage = (page) => page.evaluate(() => localStorage.getItem("pelzan.language"));
  // The webview still reports "C"; the user chose Chinese in the settings.
  const chineseChosen = { stored: "zh", source: "chosen" };

  await check('"C" is never stored: the page starts in English and stores en-US', async () => {
    const { context, page, problems } = await open(answers({}));
    await page.getByRole("list", { name: "Main navigation" }).waitFor();
    expectEqual(await storedLanguage(page), "en-US", "stored language");
    expectEqual(problems, [], "page errors");
    await context.close();
  });

  await check("a first start on an en-US desktop is English and stores en-US", async () => {
    const { context, page, problems } = await open(answers({}), { language: "en-US" });
    await page.getByRole("list", { name: "Main navigation" }).waitFor();
    expectEqual(await storedLanguage(page), "en-US", "stored language");
    expectEqual(problems, [], "page errors");
    await context.close();
  });

  await check("the fallback an earlier version stored for a C locale is detected again", async () => {
    for (const language of ["C", "en-US"]) {
      const { context, page, problems } = await open(answers({}), { language, stored: "zh" });
      await page.getByRole("list", { name: "Main navigation" }).waitFor();
      expectEqual(await storedLanguage(page), "en-US", `stored language under ${language}`);
      expectEqual(problems, [], "page errors");
      await context.close();
    }
  });

  await check("Chinese chosen in the settings stands under the C locale", async () => {
    const { context, page, problems } = await open(answers({}), chineseChosen);
    await page.getByRole("list", { name: "主导航" }).waitFor();
    expectEqual(await storedLanguage(page), "zh", "stored language");
    expectEqual(problems, [], "page errors");
    await context.close();
  });

  await check("the account page renders after a sign-in", async () => {
    const { context, page, problems } = await open(
      answers({ pelzan_auth_status: { loggedIn: false }, pelzan_auth_start: { ok: true, devCode: "481516" }, pelzan_auth_verify: ME }),
      chineseChosen,
    );
    await page.locator('[data-page="account"]').click();
    await page.getByLabel("邮箱", { exact: true }).fill("ada@example.com");
    await page.getByRole("button", { name: "发送验证码" }).click();
    await waitFor(page, () => document.querySelector('input[inputmode="numeric"]')?.value === "481516", undefined, "the code");
    // From the sign-in on, the native side answers the signed-in status.
    await page.evaluate((me) => (window.__answers.pelzan_auth_status = me), ME);
    await page.getByRole("button", { name: "登录", exact: true }).click();
    await page.getByText("当前账户").waitFor();
    await page.getByRole("heading", { name: "账户" }).waitFor();
    // The refresh button's title carries the time of the last update.
    const title = await page.locator(".pz-account-actions button").first().getAttribute("title");
    if (!/\d/.test(title ?? "")) throw new Error(`refresh title without a time: ${title}`);
    expectEqual(problems, [], "page errors");
    await context.close();
  });

  await check("the history page renders a record from ten days ago", async () => {
    const record = { id: "old", timestamp: Date.now() - 10 * DAY, content: "an old dictation", duration: 2, wordCount: 3 };
    const { context, page, problems } = await open(answers({ load_history: [record] }), chineseChosen);
    await page.locator('[data-page="memory"]').click();
    await page.getByRole("heading", { name: "历史记录" }).waitFor();
    await page.locator('.pz-history-row[data-id="old"]').waitFor();
    const heading = await page.locator(".pz-history-day-head span").first().textContent();
    if (!/\d/.test(heading ?? "")) throw new Error(`day heading without a date: ${heading}`);
    expectEqual(problems, [], "page errors");
    await context.close();
  });

  await check('a "C" stored by an earlier run is replaced at start', async () => {
    const { context, page, problems } = await open(answers({}), { language: "en-US", stored: "C" });
    await page.getByRole("list", { name: "Main navigation" }).waitFor();
    expectEqual(await storedLanguage(page), "en-US", "stored language");
    expectEqual(problems, [], "page errors");
    await context.close();
  });
});
