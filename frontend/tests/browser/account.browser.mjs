// Browser test of the sign-in form and the invitation card on the built main page, with the
// clipboard granted: the onboarding's "Copy sign-in link" and the account page's "Copy invite
// link" put their addresses on the clipboard, and the code field takes a one-time code the native
// side answers.
//
// Run on its own with `node tests/browser/account.browser.mjs` after a build.
import { MAIN_WINDOW_ANSWERS, runBrowsers, scriptedNative } from "./harness.mjs";

const SIGN_IN_URL = "https://id.example/desktop?state=Zx81";
const INVITE = { code: "K7Q2", url: "https://example.com/invite?code=K7Q2" };

const answers = (overrides) => ({
  ...MAIN_WINDOW_ANSWERS,
  pelzan_get_settings: {},
  get_daily_activity: [],
  get_full_stats: { totalDuration: 0, totalWords: 0, totalCount: 0, todayCount: 0, activeDays: 0 },
  pelzan_desktop_login_url: SIGN_IN_URL,
  pelzan_invite_link: INVITE,
  pelzan_me: { loggedIn: true, email: "ada@example.com", me: { user: { email: "ada@example.com" } } },
  ...overrides,
});

runBrowsers("account browser tests", async ({ origin, launch, newContext, check, expectEqual, waitFor }) => {
  const browser = await launch();
  const open = async (pageAnswers) => {
    const context = await newContext(browser, {
      reducedMotion: "reduce",
      permissions: ["microphone", "clipboard-read", "clipboard-write"],
    });
    await context.addInitScript(scriptedNative, { answers: pageAnswers, label: "main" });
    await context.addInitScript(() => localStorage.setItem("pelzan.language", "en"));
    const page = await context.newPage();
    const problems = [];
    page.on("pageerror", (e) => problems.push(e.message));
    await page.goto(`${origin}/index.html`, { waitUntil: "load" });
    return { context, page, problems };
  };
  const clipboard = (page) => page.evaluate(() => navigator.clipboard.readText());

  await check("the onboarding's Copy sign-in link puts the sign-in address on the clipboard", async () => {
    const config = { ...MAIN_WINDOW_ANSWERS.load_config, config: { ...MAIN_WINDOW_ANSWERS.load_config.config, tutorialCompleted: false } };
    const { context, page, problems } = await open(answers({ load_config: config, pelzan_auth_status: { loggedIn: false } }));
    await page.getByRole("button", { name: "Copy sign-in link" }).click();
    await page.getByRole("button", { name: "Sign-in link copied" }).waitFor();
    expectEqual(await clipboard(page), SIGN_IN_URL, "clipboard");
    expectEqual(problems, [], "page errors");
    await context.close();
  });

  await check("the account page's Copy invite link puts the invite address on the clipboard", async () => {
    const { context, page, problems } = await open(answers({ pelzan_auth_status: { loggedIn: true, email: "ada@example.com" } }));
    await page.locator('[data-page="account"]').click();
    await page.getByText("Signed in as").waitFor();
    await page.getByRole("button", { name: "Invite friends" }).click();
    await page.getByText(INVITE.code, { exact: true }).waitFor();
    await page.getByRole("button", { name: "Copy invite link" }).click();
    await page.getByRole("button", { name: "Copied" }).waitFor();
    expectEqual(await clipboard(page), INVITE.url, "clipboard");
    expectEqual(problems, [], "page errors");
    await context.close();
  });

  await check("a release build puts the code the native side answers in the code field", async () => {
    const { context, page, problems } = await open(
      answers({ pelzan_auth_status: { loggedIn: false }, pelzan_auth_start: { ok: true, devCode: "481516" } }),
    );
    await page.locator('[data-page="account"]').click();
    const email = page.getByLabel("Email", { exact: true });
    await email.fill("ada@example.com");
    await email.press("Enter");
    const code = page.getByLabel("Code sent to ada@example.com");
    await code.waitFor();
    await waitFor(page, () => window.__calls.some((c) => c.cmd === "pelzan_auth_start"), undefined, "the code request");
    expectEqual(await code.inputValue(), "481516", "code field");
    expectEqual(problems, [], "page errors");
    await context.close();
  });
});
