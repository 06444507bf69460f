// Browser test of the onboarding on the built main page: the intro's glass reveal falls back under
// reduced motion (and the intro ends in 400 ms), without WebGL and when the graphics context is
// lost; the microphone step draws its level meter; the practice card follows the dictation events. Run on its own with
// `node tests/browser/onboarding.browser.mjs` after a build.
import { FLAGS, MAIN_WINDOW_ANSWERS, runBrowsers, scriptedNative } from "./harness.mjs";

const ANSWERS = {
  ...MAIN_WINDOW_ANSWERS,
  load_config: { ...MAIN_WINDOW_ANSWERS.load_config, config: { ...MAIN_WINDOW_ANSWERS.load_config.config, tutorialCompleted: false } },
  pelzan_auth_status: { loggedIn: true },
  pelzan_get_settings: {},
  start_mic_level_test: { testId: 1, device: "Fake microphone", fellBack: false, maxSecs: 20 },
  get_daily_activity: [],
  get_full_stats: { totalDuration: 0, totalWords: 0, totalCount: 0, todayCount: 0, activeDays: 0 },
};

function expectTrue(value, what) {
  if (!value) throw new Error(`${what}: not so`);
}

// Records when the intro stage and the first step appear, what the reveal reported, and whether a
// WebGL 2 context was made; optionally loses that context 200 ms after it was made.
function watchIntro(loseContext) {
  window.__intro = { webgl2: false };
  const original = HTMLCanvasElement.prototype.getContext;
  HTMLCanvasElement.prototype.getContext = function (kind, ...rest) {
    const context = original.call(this, kind, ...rest);
    if (kind === "webgl2" && context) {
      window.__intro.webgl2 = true;
      if (loseContext) setTimeout(() => context.getExtension("WEBGL_lose_context")?.loseContext(), 200);
    }
    return context;
  };
  new MutationObserver(() => {
    const now = performance.now();
    const intro = document.querySelector(".pz-ob-intro");
    if (intro && window.__intro.shown === undefined) window.__intro.shown = now;
    if (intro?.dataset.reveal && !window.__intro.reveal) window.__intro.reveal = intro.dataset.reveal;
    if (document.querySelector(".pz-ob-stage") && window.__intro.steps === undefined) window.__intro.steps = now;
  }).observe(document, { subtree: true, childList: true, attributes: true });
}

runBrowsers("onboarding browser tests", async ({ origin, launch, newContext, check, expectEqual, waitFor }) => {
  const open = async (browser, options) => {
    const context = await newContext(browser, { reducedMotion: options?.reducedMotion ?? "no-preference" });
    await context.addInitScript(scriptedNative, { answers: ANSWERS, label: "main" });
    await context.addInitScript(watchIntro, options?.loseContext === true);
    const page = await context.newPage();
    const problems = [];
    page.on("pageerror", (e) => problems.push(e.message));
    await page.goto(`${origin}/index.html`, { waitUntil: "load" });
    return { context, page, problems };
  };
  const intro = (page) => page.evaluate(() => window.__intro);

  const plain = await launch(FLAGS);
  await check("under reduced motion the reveal falls back and the intro ends after 400 ms", async () => {
    const { context, page, problems } = await open(plain, { reducedMotion: "reduce" });
    await waitFor(page, () => window.__intro.steps !== undefined, undefined, "the first step");
    const seen = await intro(page);
    expectEqual(seen.reveal, "fallback", "reveal result");
    const ms = seen.steps - seen.shown;
    expectTrue(ms >= 380 && ms < 1200, `intro length ${Math.round(ms)} ms`);
    await page.getByRole("progressbar", { name: "Setup progress" }).waitFor();
    expectEqual(problems, [], "page errors");
    await context.close();
  });

  await check("the practice card shows Listening…, then what Pelzan wrote, and Continue is enabled", async () => {
    const { context, page, problems } = await open(plain, { reducedMotion: "reduce" });
    await page.getByRole("button", { name: "Next" }).click();
    await page.getByRole("button", { name: "Continue anyway" }).click();
    await page.getByRole("button", { name: "Skip for now" }).click();
    await page.getByRole("heading", { name: "Change your mind mid-sentence" }).waitFor();
    const continueButton = page.getByRole("button", { name: "Continue", exact: true });
    expectEqual(await continueButton.isDisabled(), true, "Continue before a result");
    await page.evaluate(() => window.__deliver("onboarding-voice-state", { status: "recording" }));
    await page.locator(".pz-practice-card").getByText("Listening…").waitFor();
    await page.evaluate(() =>
      window.__deliver("onboarding-practice-result", {
        rawText: "um hey team the design review is moving to Thursday at 3",
        text: "Hey team, the design review is moving to Thursday at 3.",
        durationSeconds: 4.2,
        polished: true,
      }),
    );
    await page.locator(".pz-practice-card").getByText("Pelzan wrote").waitFor();
    await page.locator(".pz-practice-card").getByText("Hey team, the design review is moving to Thursday at 3.").waitFor();
    expectEqual(await continueButton.isDisabled(), false, "Continue after the result");
    const scope = await page.evaluate(() => window.__calls.filter((c) => c.cmd === "set_onboarding_practice").map((c) => c.args));
    expectEqual(scope, [{ active: true }], "practice scope");
    expectEqual(problems, [], "page errors");
    await context.close();
  });

  await check("the microphone step draws its 32 bars and the dB scale, not the settings strip", async () => {
    const { context, page, problems } = await open(plain, { reducedMotion: "reduce" });
    await page.getByRole("button", { name: "Next" }).click();
    const meter = page.getByRole("meter", { name: "Input level" });
    await meter.waitFor();
    await page.evaluate(() => window.__deliver("mic-level-test", { testId: 1, rms: 0.1, peak: 0.3, rmsDb: -20 }));
    const drawn = await page.evaluate(() => {
      const box = (el) => (el ? el.getBoundingClientRect() : null);
      const root = document.querySelector(".pz-step-side .pz-mic-meter");
      const bars = [...document.querySelectorAll(".pz-mic-meter-bar")].map(box);
      const scale = box(document.querySelector(".pz-mic-meter-scale"));
      return {
        height: box(root)?.height ?? 0,
        bars: bars.length,
        tallest: Math.max(0, ...bars.map((b) => b.height)),
        hidden: getComputedStyle(root).overflow === "hidden" && box(root).height < scale.bottom - box(root).top,
        scale: scale ? scale.height : 0,
      };
    });
    if (process.env.PELZAN_SHOTS) await page.screenshot({ path: `${process.env.PELZAN_SHOTS}/onboarding-mic.png` });
    expectEqual(drawn.bars, 32, "bars");
    expectTrue(drawn.height > 90, `meter height ${drawn.height}`);
    expectTrue(drawn.tallest > 6, `tallest bar ${drawn.tallest}`);
    expectTrue(drawn.scale > 0 && !drawn.hidden, "the dB scale is inside the meter");
    await page.getByText("0 dB").waitFor({ state: "visible" });
    expectEqual(problems, [], "page errors");
    await context.close();
  });

  const noWebgl = await launch([...FLAGS, "--disable-webgl", "--disable-3d-apis"]);
  await check("without WebGL the reveal falls back and the intro still ends", async () => {
    const { context, page } = await open(noWebgl);
    await waitFor(page, () => window.__intro.steps !== undefined, undefined, "the first step", 60000);
    const seen = await intro(page);
    expectEqual([seen.webgl2, seen.reveal], [false, "fallback"], "context and result");
    await context.close();
  });

  const gpu = await launch([...FLAGS.filter((f) => f !== "--disable-gpu"), "--use-angle=swiftshader", "--enable-unsafe-swiftshader"]);
  await check("a lost graphics context makes the reveal fall back", async () => {
    const { context, page } = await open(gpu, { loseContext: true });
    await waitFor(page, () => window.__intro.steps !== undefined, undefined, "the first step", 60000);
    const seen = await intro(page);
    expectEqual([seen.webgl2, seen.reveal], [true, "fallback"], "context and result");
    await context.close();
  });

  await check("with a working context the reveal runs to its end", async () => {
    const { context, page } = await open(gpu);
    await waitFor(page, () => window.__intro.steps !== undefined, undefined, "the first step", 60000);
    const seen = await intro(page);
    expectEqual([seen.webgl2, seen.reveal], [true, "complete"], "context and result");
    const ms = seen.steps - seen.shown;
    expectTrue(ms > 3500 && ms < 6500, `intro length ${Math.round(ms)} ms`);
    await context.close();
  });
});
