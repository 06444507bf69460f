/**
 * The VBTI voice persona: 15 types, chosen from the twin profile or, failing that, from the local
 * style analysis, and the texts of the collectible card. Pure.
 */
import { roundHalfUp, type StyleAnalysis } from "./styleAnalysis";

/** The twin profile as the page and the card read it (the native side writes more). */
export interface TwinProfile {
  archetype?: unknown;
  headline?: unknown;
  briefStyleSummary?: unknown;
  briefTraits?: unknown;
  speechTraits?: unknown;
  blindSpots?: unknown;
  archetypeCode?: unknown;
  purity?: unknown;
  cardQuote?: unknown;
  shareQuote?: unknown;
  [key: string]: unknown;
}

export type CampId = "tyrant" | "stream" | "contrast" | "gentle" | "rare";

export interface Camp {
  zh: string;
  en: string;
  accent: string;
  pill: string;
}

export const CAMPS: Record<CampId, Camp> = {
  tyrant: { zh: "效率暴君系", en: "Efficiency Tyrant", accent: "#3c5296", pill: "rgba(91, 116, 214, 0.09)" },
  stream: { zh: "意识流话痨系", en: "Stream-of-Thought", accent: "#2563eb", pill: "rgba(37, 99, 235, 0.09)" },
  contrast: { zh: "反差腔调系", en: "Contrast Tone", accent: "#166534", pill: "rgba(22, 101, 52, 0.10)" },
  gentle: { zh: "温柔较真系", en: "Gentle Perfectionist", accent: "#b45309", pill: "rgba(217, 119, 6, 0.11)" },
  rare: { zh: "稀有隐藏款", en: "Rare Hidden · 2%", accent: "#0f766e", pill: "rgba(15, 118, 110, 0.10)" },
};

export interface VbtiType {
  code: string;
  number: string;
  rare: boolean;
  titleZh: string;
  titleEn: string;
  camp: CampId;
  purityZh: string;
  purityEn: string;
  quoteZh: string;
  quoteEn: string;
}

const RARE = "★ 稀有隐藏 · 2%";

export const VBTI_TYPES: readonly VbtiType[] = [
  { code: "TSAR", number: "VBTI · №01", rare: false, titleZh: "直给暴君", titleEn: "Direct Tyrant", camp: "tyrant", purityZh: "暴君纯度", purityEn: "Tyrant Purity", quoteZh: "“太丑了，照竞品抄一个。”", quoteEn: "\"Too ugly. Copy the benchmark.\"" },
  { code: "WHYY", number: "VBTI · №02", rare: false, titleZh: "反问杀手", titleEn: "Rhetorical Sniper", camp: "tyrant", purityZh: "反问纯度", purityEn: "Sniper Purity", quoteZh: "“这步真是必须的吗，再想想？”", quoteEn: "\"Do we even need this step?\"" },
  { code: "TLDR", number: "VBTI · №03", rare: false, titleZh: "惜字掌柜", titleEn: "Cut-the-Fluff Keeper", camp: "tyrant", purityZh: "精简纯度", purityEn: "Brevity Purity", quoteZh: "“行，直接上，别铺垫了。”", quoteEn: "\"Ship it. Skip the intro.\"" },
  { code: "UNDO", number: "VBTI · №04", rare: false, titleZh: "撤回大导演", titleEn: "Retake Director", camp: "stream", purityZh: "重拍纯度", purityEn: "Retake Purity", quoteZh: "“不对重来，我换个更准的说法。”", quoteEn: "\"Cut. Scratch that, take two.\"" },
  { code: "YAPP", number: "VBTI · №05", rare: false, titleZh: "播客话痨", titleEn: "Podcast Chatterbox", camp: "stream", purityZh: "连播纯度", purityEn: "Yap Purity", quoteZh: "“来，我先从头给你理一遍上下文。”", quoteEn: "\"Hold on, let me set the full scene.\"" },
  { code: "NOCT", number: "VBTI · №06", rare: false, titleZh: "深夜狂飙客", titleEn: "Late-Night Sprinter", camp: "stream", purityZh: "夜航纯度", purityEn: "Nocturne Purity", quoteZh: "“凌晨两点突然想通了，赶紧记下来。”", quoteEn: "\"2 AM clarity hit hard. Keep talking.\"" },
  { code: "CNEN", number: "VBTI · №07", rare: false, titleZh: "混血黑话王", titleEn: "Bilingual Jargonist", camp: "contrast", purityZh: "混血纯度", purityEn: "Blend Purity", quoteZh: "“先对齐下 flow，跑通 MVP 闭环。”", quoteEn: "\"Align the flow first, then ship MVP.\"" },
  { code: "PRMT", number: "VBTI · №08", rare: false, titleZh: "AI 训犬师", titleEn: "AI Ringmaster", camp: "contrast", purityZh: "驯化纯度", purityEn: "Prompt Purity", quoteZh: "“按我给的三条边界写，别自由发挥。”", quoteEn: "\"Follow these three rules. Do not drift.\"" },
  { code: "MILD", number: "VBTI · №09", rare: false, titleZh: "端水大师", titleEn: "Balance Master", camp: "contrast", purityZh: "端水纯度", purityEn: "Balance Purity", quoteZh: "“方向挺稳的，不过这一块微调下更顺。”", quoteEn: "\"Solid direction—just tweak this one bit.\"" },
  { code: "THXS", number: "VBTI · №10", rare: false, titleZh: "鞠躬礼貌人", titleEn: "Bowing Politeness", camp: "gentle", purityZh: "客气纯度", purityEn: "Polite Purity", quoteZh: "“麻烦您再顺一下这段，谢谢啦。”", quoteEn: "\"Could you polish this part too? Thanks!\"" },
  { code: "SPEC", number: "VBTI · №11", rare: false, titleZh: "细节强迫症", titleEn: "Detail Obsessive", camp: "gentle", purityZh: "像素纯度", purityEn: "Spec Purity", quoteZh: "“左移两个像素，标点也要对整齐。”", quoteEn: "\"Nudge it two pixels left and align the quote.\"" },
  { code: "VIBE", number: "VBTI · №12", rare: false, titleZh: "弹幕实况员", titleEn: "Live Commentator", camp: "gentle", purityZh: "弹幕纯度", purityEn: "Vibe Purity", quoteZh: "“哇这里也太丝滑了，就按这个感觉走！”", quoteEn: "\"Whoa that feels clean—keep this energy!\"" },
  { code: "WENY", number: RARE, rare: true, titleZh: "古文码农", titleEn: "Classical Coder", camp: "rare", purityZh: "古文浓度", purityEn: "Classical Purity", quoteZh: "“此逻辑未免繁琐，删繁就简足矣。”", quoteEn: "\"This logic is ornate; pare it to the bone.\"" },
  { code: "LOOP", number: RARE, rare: true, titleZh: "复读机", titleEn: "Human Repeater", camp: "rare", purityZh: "复读纯度", purityEn: "Loop Purity", quoteZh: "“记住啊，第一原则就是别给我加废话。”", quoteEn: "\"Remember: zero fluff. Seriously, zero fluff.\"" },
  { code: "MUTE", number: RARE, rare: true, titleZh: "赛博哑剧王", titleEn: "Cyber Mime", camp: "rare", purityZh: "惜字极限", purityEn: "Minimal Purity", quoteZh: "“行。”", quoteEn: "\"Fine.\"" },
];

const BY_CODE = new Map(VBTI_TYPES.map((type) => [type.code, type]));
export const vbtiType = (code: string): VbtiType => BY_CODE.get(code) ?? BY_CODE.get("TSAR")!;

export const MIN_PURITY = 68;
export const MAX_PURITY = 98;
const DEFAULT_PROFILE_PURITY = 86;

/** Archetype keywords, tested in this order; the first hit decides. */
const KEYWORDS: readonly [string[], string][] = [
  [["暴君"], "TSAR"],
  [["反问", "追问"], "WHYY"],
  [["极简", "惜字"], "TLDR"],
  [["撤回", "重来"], "UNDO"],
  [["话痨", "播客"], "YAPP"],
  [["凌晨", "深夜"], "NOCT"],
  [["中英", "黑话", "混血"], "CNEN"],
  [["训犬", "Prompt", "指令"], "PRMT"],
  [["端水", "体面"], "MILD"],
  [["礼貌", "客气", "鞠躬"], "THXS"],
  [["强迫", "细节", "架构"], "SPEC"],
  [["弹幕", "实况"], "VIBE"],
  [["古文", "文言"], "WENY"],
  [["复读"], "LOOP"],
  [["哑剧", "高冷"], "MUTE"],
];

const str = (value: unknown) => (typeof value === "string" ? value : "");

/** The profile's own type code when it is one of the 15. */
export function profileCode(profile: TwinProfile | null | undefined): string | null {
  const code = str(profile?.archetypeCode).trim().toUpperCase();
  return BY_CODE.has(code) ? code : null;
}

export interface TypeChoice {
  meta: VbtiType;
  purity: number;
}

export function chooseType(profile: TwinProfile | null | undefined, analysis: StyleAnalysis): TypeChoice {
  const { rhythm } = analysis;
  const pick = (code: string, purity: number): TypeChoice => ({ meta: vbtiType(code), purity });

  const own = profileCode(profile);
  if (own !== null) {
    const raw = typeof profile?.purity === "number" && Number.isFinite(profile.purity) && profile.purity > 0 ? profile.purity : DEFAULT_PROFILE_PURITY;
    return pick(own, Math.min(MAX_PURITY, Math.max(MIN_PURITY, roundHalfUp(raw))));
  }

  const archetype = str(profile?.archetype);
  for (const [words, code] of KEYWORDS) {
    if (!words.some((w) => archetype.includes(w))) continue;
    return pick(code, code === "TSAR" ? Math.min(94, Math.max(76, 72 + roundHalfUp(0.35 * rhythm.directiveRate))) : 84);
  }

  const lateNight = rhythm.activeHourBuckets["深夜"];
  if (rhythm.totalSamples === 0) return pick("TSAR", 82);
  if (rhythm.peakPeriod === "深夜" && lateNight >= 4) return pick("NOCT", Math.min(95, 78 + lateNight));
  if (rhythm.bilingualRate >= 36) return pick("CNEN", Math.min(96, 68 + roundHalfUp(0.55 * rhythm.bilingualRate)));
  if (rhythm.questionRate >= 32) return pick("WHYY", Math.min(95, 70 + roundHalfUp(0.5 * rhythm.questionRate)));
  if (rhythm.avgChars <= 16 && rhythm.directiveRate >= 35) return pick("TSAR", Math.min(94, 74 + roundHalfUp(0.4 * rhythm.directiveRate)));
  if (rhythm.avgChars <= 14) return pick("TLDR", Math.min(94, 78 + roundHalfUp(0.2 * rhythm.shortRate)));
  if (rhythm.avgChars >= 48) return pick("YAPP", Math.min(94, 72 + roundHalfUp(0.3 * rhythm.longRate)));
  if (rhythm.directiveRate >= 40) return pick("PRMT", Math.min(94, 72 + roundHalfUp(0.4 * rhythm.directiveRate)));
  if (rhythm.avgChars >= 28) return pick("SPEC", 83);
  return pick("MILD", 82);
}

/** White space collapsed; enclosed in “…” unless already in curly or straight double quotes. */
export function quoteForm(text: string): string {
  const collapsed = text.replace(/\s+/g, " ").trim();
  if (collapsed === "") return "";
  const enclosed =
    collapsed.length >= 2 &&
    ((collapsed.startsWith("“") && collapsed.endsWith("”")) || (collapsed.startsWith('"') && collapsed.endsWith('"')));
  return enclosed ? collapsed : `“${collapsed}”`;
}

export type CardLang = "en" | "zh";

export interface CardData {
  meta: VbtiType;
  purity: number;
  purityText: string;
  headLeft: string;
  title: string;
  camp: string;
  accent: string;
  pill: string;
  quote: string;
  realQuote: string;
  needsUpgrade: boolean;
  lang: CardLang;
}

function realQuoteSource(profile: TwinProfile | null | undefined, analysis: StyleAnalysis): string {
  const speech = Array.isArray(profile?.speechTraits) ? (profile.speechTraits as unknown[]) : [];
  const first = speech[0] as { evidence?: unknown } | undefined;
  const candidates = [str(profile?.shareQuote), str(first?.evidence), analysis.catchphrases[0]?.quotes[0] ?? ""];
  for (const candidate of candidates) {
    const trimmed = candidate.trim();
    if (trimmed !== "") return trimmed;
  }
  return "";
}

export function cardData(profile: TwinProfile | null | undefined, analysis: StyleAnalysis, lang: CardLang): CardData {
  const { meta, purity } = chooseType(profile, analysis);
  const en = lang === "en";
  const camp = CAMPS[meta.camp];
  const own = str(profile?.cardQuote);
  const source = realQuoteSource(profile, analysis);
  return {
    meta,
    purity,
    purityText: `${en ? meta.purityEn : meta.purityZh} ${purity}%`,
    headLeft: meta.number,
    title: en ? meta.titleEn : meta.titleZh,
    camp: en ? camp.en : camp.zh,
    accent: camp.accent,
    pill: camp.pill,
    quote: own.trim() !== "" ? quoteForm(own) : en ? meta.quoteEn : meta.quoteZh,
    realQuote: source !== "" ? `${en ? "Quote" : "原声"}：${quoteForm(source)}` : "",
    needsUpgrade: profile !== null && profile !== undefined && profileCode(profile) === null,
    lang,
  };
}
