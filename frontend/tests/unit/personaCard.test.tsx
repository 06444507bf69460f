import { act, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import { i18n } from "../../src/i18n";
import { ToastProvider } from "../../src/main/components";
import { drawPoster, wrapLines, type DrawContext } from "../../src/main/views/twin/posterDrawing";
import { PersonaCardDialog } from "../../src/main/views/twin/PersonaCardDialog";
import { analyseStyle, type StyleAnalysis } from "../../src/main/views/twin/styleAnalysis";
import { cardData, chooseType, quoteForm, type TwinProfile } from "../../src/main/views/twin/vbti";
import { FakeNative } from "../support/fakeNative";

const EMPTY = analyseStyle([]);

/** An analysis with the given rhythm figures over `n` samples and no catchphrases. */
function rhythm(figures: Partial<StyleAnalysis["rhythm"]>, lateNight = 0): StyleAnalysis {
  return {
    catchphrases: [],
    rhythm: {
      ...EMPTY.rhythm,
      totalSamples: 10,
      avgChars: 22,
      peakPeriod: lateNight > 0 ? "深夜" : "上午",
      activeHourBuckets: { 上午: 0, 下午: 0, 晚间: 0, 深夜: lateNight },
      ...figures,
    },
  };
}
const choice = (profile: TwinProfile | null, analysis: StyleAnalysis) => {
  const { meta, purity } = chooseType(profile, analysis);
  return [meta.code, purity];
};

describe("type choice", () => {
  it.each([
    [{ archetypeCode: " weny " }, ["WENY", 86]],
    [{ archetypeCode: "TSAR", purity: 120 }, ["TSAR", 98]],
    [{ archetypeCode: "tsar", purity: 10 }, ["TSAR", 68]],
    [{ archetypeCode: "ZZZZ", archetype: "会端水的协调者" }, ["MILD", 84]],
  ])("from the profile %o", (profile, expected) => {
    expect(choice(profile, EMPTY)).toEqual(expected);
  });

  it("an unknown code offers re-analysis; a known one does not", () => {
    expect(cardData({ archetypeCode: "ZZZZ", archetype: "端水" }, EMPTY, "zh").needsUpgrade).toBe(true);
    expect(cardData({ archetypeCode: "MILD" }, EMPTY, "zh").needsUpgrade).toBe(false);
    expect(cardData(null, EMPTY, "zh").needsUpgrade).toBe(false);
  });

  it.each([
    ["no samples", EMPTY, ["TSAR", 82]],
    ["late night with four samples", rhythm({}, 4), ["NOCT", 82]],
    ["three late-night samples, 10 % bilingual, 40 % questions", rhythm({ bilingualRate: 10, questionRate: 40 }, 3), ["WHYY", 90]],
    ["bilingual", rhythm({ bilingualRate: 40 }), ["CNEN", 90]],
    ["short and directive", rhythm({ avgChars: 16, directiveRate: 50 }), ["TSAR", 94]],
    ["very short", rhythm({ avgChars: 14, shortRate: 75 }), ["TLDR", 93]],
    ["long", rhythm({ avgChars: 48, longRate: 50 }), ["YAPP", 87]],
    ["directive", rhythm({ directiveRate: 45 }), ["PRMT", 90]],
    ["detailed", rhythm({ avgChars: 28 }), ["SPEC", 83]],
    ["otherwise", rhythm({}), ["MILD", 82]],
  ])("from the rhythm: %s", (_what, analysis, expected) => {
    expect(choice(null, analysis)).toEqual(expected);
  });

  it("the archetype keyword TSAR takes its purity from the directive rate", () => {
    expect(choice({ archetype: "效率暴君" }, rhythm({ directiveRate: 80 }))).toEqual(["TSAR", 94]);
    expect(choice({ archetype: "效率暴君" }, rhythm({ directiveRate: 0 }))).toEqual(["TSAR", 76]);
  });
});

describe("card texts", () => {
  it.each([
    ["“已经是弯引号”", "“已经是弯引号”"],
    ['"straight quotes"', '"straight quotes"'],
    ["", ""],
    ["  多个   空白\n 合并 ", "“多个 空白 合并”"],
  ])("quote form of %j", (input, expected) => {
    expect(quoteForm(input)).toBe(expected);
  });

  it("fills the texts in the card language; the real quote falls back to the first catchphrase snippet", () => {
    const analysis = analyseStyle([
      { content: "其实这样就好", timestamp: 0 },
      { content: "其实也行", timestamp: 0 },
    ]);
    const en = cardData({ archetypeCode: "WHYY", purity: 91 }, analysis, "en");
    expect([en.title, en.camp, en.purityText, en.quote, en.realQuote]).toEqual([
      "Rhetorical Sniper",
      "Efficiency Tyrant",
      "Sniper Purity 91%",
      '"Do we even need this step?"',
      "Quote：“其实这样就好”",
    ]);
    const zh = cardData({ archetypeCode: "MUTE", cardQuote: " 嗯 ", shareQuote: "好的" }, analysis, "zh");
    expect([zh.headLeft, zh.quote, zh.realQuote, zh.camp]).toEqual(["★ 稀有隐藏 · 2%", "“嗯”", "原声：“好的”", "稀有隐藏款"]);
  });
});

describe("drawing", () => {
  const measure = (s: string) => Array.from(s).length * 10;

  it("wraps by code points and ends a cut second line with …", () => {
    const lines = wrapLines("一二三四五六七八九十甲乙丙丁戊己庚辛壬癸", 60, 2, measure);
    expect(lines).toEqual(["一二三四五六", "七八九十甲…"]);
    expect(wrapLines("😀😀😀", 20, 2, measure)).toEqual(["😀😀", "😀"]);
  });

  interface Op {
    op: string;
    args: unknown[];
    font: string;
  }
  function recorder() {
    const ops: Op[] = [];
    const state = { fillStyle: "" as unknown, font: "", textAlign: "left", textBaseline: "alphabetic", globalCompositeOperation: "source-over", filter: "none" };
    const record = (op: string) => (...args: unknown[]) => void ops.push({ op, args, font: state.font });
    const ctx = {
      ...state,
      fillRect: record("fillRect"),
      fillText: record("fillText"),
      drawImage: record("drawImage"),
      beginPath: record("beginPath"),
      roundRect: record("roundRect"),
      fill: record("fill"),
      save: record("save"),
      restore: record("restore"),
      createRadialGradient: () => ({ addColorStop() {} }),
      measureText: (s: string) => ({ width: measure(s) }),
    };
    Object.defineProperty(ctx, "font", { get: () => state.font, set: (v: string) => (state.font = v) });
    return { ctx: ctx as unknown as DrawContext, ops };
  }
  const assets = { picture: null, wordmark: null, address: "" };

  it.each([
    [false, 1040],
    [true, 990],
  ])("poster geometry, real quote %s: picture block %i", (withReal, d) => {
    const card = cardData({ archetypeCode: "CNEN", shareQuote: "先对齐下 flow" }, EMPTY, "zh");
    const { ctx, ops } = recorder();
    drawPoster(ctx, card, withReal, assets);
    const texts = ops.filter((o) => o.op === "fillText");
    const rects = ops.filter((o) => o.op === "fillRect");
    expect(texts[0].args).toEqual(["VBTI · №07", 72, 76]);
    expect(rects.some((r) => r.args[1] === 114 && r.args[3] === 2)).toBe(true);
    const ghost = texts.find((o) => o.font.startsWith("900 410px"));
    expect(ghost?.args).toEqual(["CNEN", 630, 128 + d / 2 - 40]);
    const m = 128 + d + 18;
    expect(rects.some((r) => r.args[1] === m && r.args[3] === 2)).toBe(true);
    const pill = ops.find((o) => o.op === "roundRect")!;
    expect(pill.args).toEqual([1188 - (measure("反差腔调系") + 52), m + 72 - 44, measure("反差腔调系") + 52, 54, 27]);
    // The dot mark: 33 filled 10 px cells.
    expect(rects.filter((r) => r.args[2] === 10 && r.args[3] === 10)).toHaveLength(33);
    // The real quote's red bar only when drawn; the product name stands in for the wordmark.
    expect(rects.some((r) => r.args[2] === 6 && r.args[3] === 32)).toBe(withReal);
    expect(texts.some((t) => t.args[0] === "Pelzan" && t.args[1] === 72)).toBe(true);
  });
});

describe("persona card dialog", () => {
  beforeEach(async () => {
    await act(async () => void (await i18n.changeLanguage("en")));
  });

  it("without any quote the anonymised-quote switch stays off and disabled; re-analysis only with an old profile", async () => {
    new FakeNative().install().on("log_from_frontend", null);
    const view = render(
      <ToastProvider>
        <PersonaCardDialog open onClose={() => {}} profile={null} analysis={EMPTY} lang="en" generating={false} onReanalyze={() => {}} />
      </ToastProvider>,
    );
    const quoteSwitch = screen.getByRole("switch", { name: "Show 1 anonymized quote" });
    expect(quoteSwitch).toBeDisabled();
    expect(quoteSwitch).toHaveAttribute("aria-checked", "false");
    expect(screen.queryByRole("button", { name: "Re-analyze with new 15 VBTI types" })).toBeNull();
    view.rerender(
      <ToastProvider>
        <PersonaCardDialog open onClose={() => {}} profile={{ archetypeCode: "OLD1", archetype: "端水" }} analysis={EMPTY} lang="zh" generating onReanalyze={() => {}} />
      </ToastProvider>,
    );
    expect(screen.getByRole("button", { name: "正在按 15 型人格重新解析…" })).toBeDisabled();
    expect(screen.getByRole("heading", { name: "MILD · 端水大师" })).toBeInTheDocument();
  });
});
