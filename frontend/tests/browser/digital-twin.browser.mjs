// Browser test of the digital twin page on the built main window: the unlocked page from a fixture
// history (the local analysis and the profile), then the chat tab, sending by Enter.
//
// Run on its own with `node tests/browser/digital-twin.browser.mjs` after a build.
import { callsOf, expectEqual, runSuite, waitFor } from "./harness.mjs";

const hour = (h, minutes = 0) => new Date(2026, 2, 3, h, minutes).getTime();
const HISTORY = [
  ["其实这个方案可以吗？", 20],
  ["其实还行，先这样", 21],
  ["帮我整理一下今天的会议纪要", 9],
  ["然后我们再对齐一下 flow", 22],
].map(([content, h], i) => ({ id: `r${i}`, timestamp: hour(h, i), content, duration: 3, wordCount: content.length }));

runSuite(
  "digital twin browser tests",
  {
    answers: {
      get_full_stats: { totalDuration: 60, totalWords: 60, totalCount: 40, todayCount: 2, activeDays: 7 },
      get_daily_activity: [],
      load_history_paged: HISTORY,
      pelzan_digital_twin_get: {
        archetype: "端水大师型",
        headline: "说话四平八稳，先给结论。",
        archetypeCode: "MILD",
        briefStyleSummary: "先讲结论再补细节。",
        briefTraits: [{ label: "结论先行", detail: "第一句就是要求", evidence: "直接给我结论" }],
        blindSpots: [],
      },
      pelzan_get_settings: {},
    },
  },
  async ({ page, check }) => {
    await page.evaluate(() => {
      window.__answers.pelzan_digital_twin_chat = (args) => ({ reply: `收到 ${args.messages.length} 条` });
    });
    await page.locator('[data-page="digital-twin"]').first().click();

    await check("the unlocked page shows the profile and the local analysis", async () => {
      await page.getByRole("heading", { name: "端水大师型" }).waitFor();
      await page.getByText("说话四平八稳，先给结论。").waitFor();
      await page.getByRole("button", { name: /其实\s*2/ }).waitFor();
      await page.getByText("原声片段 · 「其实」").waitFor();
      expectEqual(await page.locator(".pz-twin-pill--code").textContent(), "MILD", "type code");
      expectEqual((await callsOf(page, "load_history_paged"))[0], { page: 1, pageSize: 260 }, "history read");
    });

    await check("the chat tab sends by Enter and shows the reply", async () => {
      await page.getByRole("tab", { name: "分身对话" }).click();
      const input = page.getByPlaceholder("输入你想问分身的话，或让它按你的口吻帮你写…");
      await input.fill("今天说了什么");
      await input.press("Enter");
      await page.getByText("收到 1 条").waitFor();
      await waitFor(page, () => !document.querySelector(".pz-twin-thinking"), undefined, "the reply to end the wait");
      expectEqual(await input.inputValue(), "", "input after sending");
      const sent = await callsOf(page, "pelzan_digital_twin_chat");
      expectEqual(sent, [{ messages: [{ role: "user", content: "今天说了什么" }], lang: "en" }], "chat request");
    });
  },
);
