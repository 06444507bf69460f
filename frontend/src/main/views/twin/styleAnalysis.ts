/**
 * The local analysis of the user's recent dictations behind the digital twin page and the voice
 * persona card: catchphrases with quoted snippets, and the rhythm figures (length, questions,
 * directives, mixed languages, time of day). Pure: the same records always give the same result
 * (hours are read in the local time zone). Lengths are counted in UTF-16 code units.
 */

export interface StyleSample {
  text: string;
  timestamp: number;
}

export interface Catchphrase {
  phrase: string;
  count: number;
  quotes: string[];
}

export type HourBucket = "上午" | "下午" | "晚间" | "深夜";
export const HOUR_BUCKETS: readonly HourBucket[] = ["上午", "下午", "晚间", "深夜"];

export interface StyleRhythm {
  avgChars: number;
  totalSamples: number;
  questionRate: number;
  directiveRate: number;
  bilingualRate: number;
  shortRate: number;
  longRate: number;
  peakPeriod: HourBucket;
  activeHourBuckets: Record<HourBucket, number>;
}

export interface StyleAnalysis {
  catchphrases: Catchphrase[];
  rhythm: StyleRhythm;
}

/** The candidates, in the order they are tested. */
export const CATCHPHRASE_CANDIDATES: readonly string[] = [
  "其实", "我理解", "我觉得", "就是", "然后", "对吧", "好吧", "是不是", "要不然", "之类", "比如说", "怎么说", "应该",
  "直接", "感觉", "大概", "主要是", "没问题", "可以", "反正", "顺便", "或者说", "有点", "basically", "actually", "literally",
];

export const MIN_CATCHPHRASE_COUNT = 2;
export const MAX_CATCHPHRASES = 8;
export const MAX_QUOTES = 2;
export const SHORT_SNIPPET = 48;
export const SENTENCE_SNIPPET = 54;
const CUT_BEFORE = 16;
const CUT_AFTER = 24;

/** Half up, as the figures are shown. */
export const roundHalfUp = (x: number) => Math.floor(x + 0.5);

/** The records that hold text, as samples. */
export function samplesOf(records: readonly { content?: unknown; timestamp?: unknown }[]): StyleSample[] {
  const samples: StyleSample[] = [];
  for (const record of records) {
    const text = typeof record.content === "string" ? record.content : "";
    if (text.trim() === "") continue;
    const timestamp = typeof record.timestamp === "number" && Number.isFinite(record.timestamp) ? record.timestamp : 0;
    samples.push({ text, timestamp });
  }
  return samples;
}

const escapeRegExp = (text: string) => text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");

/**
 * The matcher of a phrase: a phrase of Latin letters only matches as a whole word ignoring case,
 * any other literally. Matches never overlap.
 */
export function phraseMatcher(phrase: string): RegExp {
  return /^[A-Za-z]+$/.test(phrase) ? new RegExp(`\\b${phrase}\\b`, "gi") : new RegExp(escapeRegExp(phrase), "g");
}

function countMatches(text: string, matcher: RegExp): number {
  matcher.lastIndex = 0;
  let n = 0;
  while (matcher.exec(text) !== null) n++;
  return n;
}

function firstMatch(text: string, matcher: RegExp): number {
  matcher.lastIndex = 0;
  const match = matcher.exec(text);
  return match ? match.index : -1;
}

const SENTENCE_END = /[。！？!?；;\n\r]/;

/** The quoted snippet of a sample around the first match of the phrase. */
export function snippetOf(text: string, phrase: string): string {
  const collapsed = text.replace(/\s+/g, " ").trim();
  if (collapsed.length <= SHORT_SNIPPET) return collapsed;
  const at = firstMatch(collapsed, phraseMatcher(phrase));
  if (at < 0) return `${collapsed.slice(0, SHORT_SNIPPET)}…`;
  const end = at + phrase.length;
  let from = at;
  while (from > 0 && !SENTENCE_END.test(collapsed[from - 1])) from--;
  let to = end;
  while (to < collapsed.length && !SENTENCE_END.test(collapsed[to])) to++;
  const sentence = collapsed.slice(from, to).trim();
  if (sentence.length >= phrase.length && sentence.length <= SENTENCE_SNIPPET) return sentence;
  const start = Math.max(0, at - CUT_BEFORE);
  const stop = Math.min(collapsed.length, end + CUT_AFTER);
  const cut = collapsed.slice(start, stop).trim();
  return `${start > 0 ? "…" : ""}${cut}${stop < collapsed.length ? "…" : ""}`;
}

const collator = new Intl.Collator("zh-CN");

export function findCatchphrases(samples: readonly StyleSample[]): Catchphrase[] {
  const found: Catchphrase[] = [];
  for (const phrase of CATCHPHRASE_CANDIDATES) {
    const matcher = phraseMatcher(phrase);
    let count = 0;
    const quotes: string[] = [];
    for (const sample of samples) {
      const n = countMatches(sample.text, matcher);
      if (n === 0) continue;
      count += n;
      if (quotes.length < MAX_QUOTES) {
        const quote = snippetOf(sample.text, phrase);
        if (!quotes.includes(quote)) quotes.push(quote);
      }
    }
    if (count >= MIN_CATCHPHRASE_COUNT) found.push({ phrase, count, quotes });
  }
  found.sort((a, b) => b.count - a.count || b.phrase.length - a.phrase.length || collator.compare(a.phrase, b.phrase));
  return found.slice(0, MAX_CATCHPHRASES);
}

/**
 * Splits 100 among the counts by the largest-remainder rule: each exact share is floored and the
 * missing points go one each to the largest fractional parts, ties to the earlier share.
 */
export function largestRemainder(counts: readonly number[]): number[] {
  const total = counts.reduce((a, b) => a + b, 0);
  if (total <= 0) return counts.map(() => 0);
  const exact = counts.map((c) => (c * 100) / total);
  const shares = exact.map(Math.floor);
  let missing = 100 - shares.reduce((a, b) => a + b, 0);
  const order = exact.map((e, i) => ({ i, frac: e - Math.floor(e) })).sort((a, b) => b.frac - a.frac || a.i - b.i);
  for (const { i } of order) {
    if (missing <= 0) break;
    shares[i]++;
    missing--;
  }
  return shares;
}

const QUESTION_PARTICLE = /(?:吗|呢|么|是不是|对吧|对不对|有没有|能不能|可不可以|怎么|为啥|为什么|哪个|多少|几[个天次点])(?:[？?。！\s]|$)/;
const QUESTION_WORD = /^(?:what|why|how|when|where|who|which|can|could|would|should|is|are|do|does|did)\b/i;

export function isQuestion(text: string): boolean {
  return /[?？]/.test(text) || QUESTION_PARTICLE.test(text) || QUESTION_WORD.test(text.trim());
}

// JavaScript's \b is the ASCII word boundary the rule asks for (the end of the text counts as a
// character outside words).
const DIRECTIVE_START = new RegExp(
  `^(?:${[
    "帮我", "请", "把", "直接", "先", "改一下", "优化", "总结", "整理", "生成", "写一个", "发给", "确认", "麻烦", "不要", "别", "需要", "给我", "帮",
    "let's", "please", "help", "make", "fix", "write", "check", "update", "create",
  ]
    .map(escapeRegExp)
    .join("|")})\\b`,
  "i",
);
const DIRECTIVE_ANYWHERE = /帮我|请把|直接|改一下|整理一下|总结一下|生成一下|确认一下|麻烦你/;

export function isDirective(text: string): boolean {
  const trimmed = text.trim();
  return DIRECTIVE_START.test(trimmed) || DIRECTIVE_ANYWHERE.test(trimmed);
}

export function isBilingual(text: string): boolean {
  return /[\u4e00-\u9fff]/.test(text) && /[A-Za-z]{2}/.test(text);
}

export function hourBucket(hour: number): HourBucket {
  if (hour >= 6 && hour <= 11) return "上午";
  if (hour >= 12 && hour <= 17) return "下午";
  if (hour >= 18) return "晚间";
  return "深夜";
}

export function rhythmOf(samples: readonly StyleSample[]): StyleRhythm {
  const activeHourBuckets: Record<HourBucket, number> = { 上午: 0, 下午: 0, 晚间: 0, 深夜: 0 };
  const n = samples.length;
  if (n === 0) {
    return {
      avgChars: 0, totalSamples: 0, questionRate: 0, directiveRate: 0, bilingualRate: 0,
      shortRate: 0, longRate: 0, peakPeriod: "上午", activeHourBuckets,
    };
  }
  let total = 0;
  const classes = [0, 0, 0];
  let questions = 0;
  let directives = 0;
  let bilingual = 0;
  for (const { text, timestamp } of samples) {
    const length = text.length;
    total += length;
    classes[length < 15 ? 0 : length <= 45 ? 1 : 2]++;
    if (isQuestion(text)) questions++;
    if (isDirective(text)) directives++;
    if (isBilingual(text)) bilingual++;
    if (timestamp > 0) activeHourBuckets[hourBucket(new Date(timestamp).getHours())]++;
  }
  const [shortRate, , longRate] = largestRemainder(classes);
  let peakPeriod: HourBucket = "上午";
  for (const bucket of HOUR_BUCKETS) if (activeHourBuckets[bucket] > activeHourBuckets[peakPeriod]) peakPeriod = bucket;
  return {
    avgChars: roundHalfUp(total / n),
    totalSamples: n,
    questionRate: roundHalfUp((100 * questions) / n),
    directiveRate: roundHalfUp((100 * directives) / n),
    bilingualRate: roundHalfUp((100 * bilingual) / n),
    shortRate,
    longRate,
    peakPeriod,
    activeHourBuckets,
  };
}

export function analyseStyle(records: readonly { content?: unknown; timestamp?: unknown }[]): StyleAnalysis {
  const samples = samplesOf(records);
  return { catchphrases: findCatchphrases(samples), rhythm: rhythmOf(samples) };
}

/** The archetype and headline shown while there is no twin profile. */
export function fallbackHeadline(analysis: StyleAnalysis): { archetype: string; headline: string } {
  const { rhythm, catchphrases } = analysis;
  if (rhythm.totalSamples === 0) return { archetype: "个人画像", headline: "从日常语音里长出的另一个你。" };
  const archetype = rhythm.avgChars < 20 ? "短平快直接派" : rhythm.avgChars <= 45 ? "紧凑实战派" : "完整脉络阐述派";
  const phrase = catchphrases.length > 0 ? `，高频冒出「${catchphrases[0].phrase}」` : "";
  return {
    archetype,
    headline: `平均每条 ${rhythm.avgChars} 字，${rhythm.questionRate}% 用反问确认边界${phrase}，最爱在${rhythm.peakPeriod}输出。`,
  };
}

/** The language the native side writes the twin in: `en` for an English interface, else `zh`. */
export const twinLanguage = (language: string | undefined): "en" | "zh" =>
  (language ?? "").toLowerCase().startsWith("en") ? "en" : "zh";
