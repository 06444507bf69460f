import { describe, expect, it } from "vitest";
import {
  analyseStyle,
  fallbackHeadline,
  findCatchphrases,
  isDirective,
  isQuestion,
  rhythmOf,
  samplesOf,
  snippetOf,
  type StyleSample,
} from "../../src/main/views/twin/styleAnalysis";

const samples = (...texts: string[]): StyleSample[] => texts.map((text) => ({ text, timestamp: 0 }));
const at = (hour: number) => new Date(2026, 2, 3, hour, 15).getTime();

describe("catchphrases", () => {
  it("counts every match over all dictations and keeps those counted twice", () => {
    const found = findCatchphrases(samples("其实我没想好", "今天其实还行", "然后然后就走了", "我觉得可以"));
    expect(found.map((c) => [c.phrase, c.count])).toEqual([
      ["其实", 2],
      ["然后", 2],
    ]);
    expect(found[0].quotes).toEqual(["其实我没想好", "今天其实还行"]);
    // Two matches in one dictation give one snippet.
    expect(found[1].quotes).toEqual(["然后然后就走了"]);
  });

  it("matches Latin phrases as whole words ignoring case, others inside longer words", () => {
    const found = findCatchphrases(samples("That is factually wrong, Actually.", "actually fine", "就是说", "成就是非"));
    expect(found.find((c) => c.phrase === "actually")?.count).toBe(2);
    expect(found.find((c) => c.phrase === "就是")?.count).toBe(2);
    expect(findCatchphrases(samples("factually", "factually"))).toEqual([]);
  });

  it("orders by count, then longer phrases, then locale order", () => {
    const found = findCatchphrases(samples("literally basically 我觉得 其实", "literally basically 我觉得 其实", "其实"));
    expect(found.map((c) => c.phrase)).toEqual(["其实", "basically", "literally", "我觉得"]);
  });

  it.each([
    ["a short text is the snippet, white space collapsed", "  其实   就这样 \n 吧 ", "其实", "其实 就这样 吧"],
    [
      "the sentence around the match",
      "今天上午开了三个会，讨论了下个季度的预算安排和招聘。其实我觉得预算可以再压一压。下午还要去客户那边做演示，晚上再整理纪要发给大家。",
      "其实",
      "其实我觉得预算可以再压一压",
    ],
    [
      "a cut with an ellipsis on both sides",
      "这是一段很长很长的话没有任何句号一直说下去一直说下去其实后面还有非常多的内容没有说完还在继续说继续说继续说继续说",
      "其实",
      "…没有任何句号一直说下去一直说下去其实后面还有非常多的内容没有说完还在继续说继续说继续…",
    ],
  ])("snippet: %s", (_what, text, phrase, expected) => {
    expect(snippetOf(text, phrase)).toBe(expected);
  });
});

describe("rhythm", () => {
  it("splits the length classes by the largest remainder, ties to the first share", () => {
    const rhythm = rhythmOf(samples("a".repeat(10), "b".repeat(20), "c".repeat(50)));
    expect([rhythm.shortRate, rhythm.longRate, rhythm.avgChars]).toEqual([34, 33, 27]);
  });

  it.each([
    ["真的吗。", true],
    ["还剩几个", true],
    ["几个人一起去", false],
    ["What is the plan", true],
    ["whatever works", false],
    ["好的？", true],
    ["我们走吧", false],
  ])("question: %s → %s", (text, expected) => {
    expect(isQuestion(text)).toBe(expected);
  });

  it.each([
    ["帮我写一封邮件", true],
    ["请明天来开会", false],
    ["请把这段改短", true],
    ["please fix the login", true],
    ["pleased to meet you", false],
    ["  Fix it", true],
    ["今天的会议很长", false],
    ["那就直接上线", true],
  ])("directive: %s → %s", (text, expected) => {
    expect(isDirective(text)).toBe(expected);
  });

  it("bilingual needs two Latin letters beside a Chinese character; hours fall into four buckets", () => {
    const rhythm = rhythmOf([
      { text: "我用 a 版本", timestamp: at(5) },
      { text: "跑通 MVP 吧", timestamp: at(6) },
      { text: "晚上好", timestamp: at(6) },
      { text: "plain english", timestamp: 0 },
    ]);
    expect(rhythm.bilingualRate).toBe(25);
    expect(rhythm.activeHourBuckets).toEqual({ 上午: 2, 下午: 0, 晚间: 0, 深夜: 1 });
    expect(rhythm.peakPeriod).toBe("上午");
  });

  it("no samples give zeros and the morning", () => {
    expect(analyseStyle([{ content: "   ", timestamp: 1 }]).rhythm).toMatchObject({ avgChars: 0, totalSamples: 0, questionRate: 0, peakPeriod: "上午" });
    expect(samplesOf([{ content: "  x ", timestamp: "bad" }])).toEqual([{ text: "  x ", timestamp: 0 }]);
  });
});

describe("fallback headline", () => {
  const records = [
    { content: "其实这个方案可以吗？", timestamp: at(20) },
    { content: "其实还行", timestamp: at(21) },
    { content: "帮我整理一下今天的会议纪要", timestamp: at(9) },
  ];

  it("names the archetype from the average length and quotes the first catchphrase", () => {
    expect(fallbackHeadline(analyseStyle(records))).toEqual({
      archetype: "短平快直接派",
      headline: "平均每条 9 字，33% 用反问确认边界，高频冒出「其实」，最爱在晚间输出。",
    });
  });

  it("without a catchphrase leaves that part out; without samples is the portrait", () => {
    expect(fallbackHeadline(analyseStyle(records.slice(1))).headline).toBe("平均每条 9 字，0% 用反问确认边界，最爱在上午输出。");
    expect(fallbackHeadline(analyseStyle([]))).toEqual({ archetype: "个人画像", headline: "从日常语音里长出的另一个你。" });
  });
});
