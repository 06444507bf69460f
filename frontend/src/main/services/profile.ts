/**
 * The personal context graph as the views see it, and the profile import from an AI assistant:
 * the request text handed to the assistant, the tolerant parser of its answer, entity ids, and the
 * merge of a parsed profile into the stored graph. Everything here is pure; the clock is passed in
 * so ids and dates are fixed in tests.
 */
import { mergeDictionary, wordKey, type DictionaryEntry } from "./dictionary";

export type EntityKind = "person" | "org" | "topic";

export interface ContextEntity {
  id: string;
  name: string;
  kind: EntityKind | string;
  summary: string;
  aliases: string[];
  corrections: string[];
  firstSeen: string;
  lastSeen: string;
  mentions?: number;
  source: string;
}

export interface ContextEdge {
  id: string;
  srcId: string;
  rel: string;
  dstId: string;
  fact: string;
  validAt: string;
  invalidAt: string | null;
  supersededBy: string | null;
  confidence: number;
}

export interface ContextGraph {
  version: number;
  entities: ContextEntity[];
  edges: ContextEdge[];
}

/** The node id of the user in every graph. */
export const SELF_ID = "u_self";

export const emptyGraph = (): ContextGraph => ({ version: 1, entities: [], edges: [] });

/** The time source of ids and dates; tests fix it. */
export interface Clock {
  now(): number;
  random(): number;
}

export const systemClock: Clock = { now: () => Date.now(), random: () => Math.random() };

/** Today's date in UTC, year-month-day. */
export const utcToday = (ms: number) => new Date(ms).toISOString().slice(0, 10);
/** The UTC time in ISO 8601 form to the second, without a zone. */
export const utcStamp = (ms: number) => new Date(ms).toISOString().slice(0, 19);

/** The relation from the user to a new entity of each kind. */
export const SELF_RELATION: Record<EntityKind, string> = {
  person: "COLLABORATES_WITH",
  org: "CLIENT_OR_ORG",
  topic: "WORKS_ON",
};

// ---- reading a stored graph ----

const strings = (v: unknown) => (Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : []);
const text = (v: unknown) => (typeof v === "string" ? v : "");

/** Reads a native graph record; malformed members are dropped or take their defaults. */
export function readGraph(raw: unknown): ContextGraph {
  const r = (raw ?? {}) as Record<string, unknown>;
  const entities: ContextEntity[] = [];
  for (const e of Array.isArray(r.entities) ? r.entities : []) {
    if (!e || typeof e !== "object") continue;
    const x = e as Record<string, unknown>;
    if (typeof x.id !== "string" || typeof x.name !== "string") continue;
    const entity: ContextEntity = {
      id: x.id,
      name: x.name,
      kind: text(x.kind) || "topic",
      summary: text(x.summary),
      aliases: strings(x.aliases),
      corrections: strings(x.corrections),
      firstSeen: text(x.firstSeen),
      lastSeen: text(x.lastSeen),
      source: text(x.source),
    };
    if (typeof x.mentions === "number" && Number.isFinite(x.mentions)) entity.mentions = x.mentions;
    entities.push(entity);
  }
  const edges: ContextEdge[] = [];
  for (const e of Array.isArray(r.edges) ? r.edges : []) {
    if (!e || typeof e !== "object") continue;
    const x = e as Record<string, unknown>;
    if (typeof x.srcId !== "string" || typeof x.dstId !== "string") continue;
    edges.push({
      id: text(x.id),
      srcId: x.srcId,
      rel: text(x.rel),
      dstId: x.dstId,
      fact: text(x.fact),
      validAt: text(x.validAt),
      invalidAt: typeof x.invalidAt === "string" ? x.invalidAt : null,
      supersededBy: typeof x.supersededBy === "string" ? x.supersededBy : null,
      confidence: typeof x.confidence === "number" ? x.confidence : 1,
    });
  }
  return { version: 1, entities, edges };
}

// ---- the request ----

export const PROFILE_START = "[PELZAN-PROFILE]";
export const PROFILE_END = "[/PELZAN-PROFILE]";
/** Found in the unfilled Chinese request, which the clipboard watch must not offer. */
export const UNFILLED_CHINESE_REQUEST = "规范姓名 | 与我关系或角色";

const REQUEST_EN = [
  "Please summarize what you already know about me so I can import my personal context into Pelzan (a voice dictation app).",
  "Rules:",
  "- Use ONLY facts you know with high confidence; never include passwords, API keys, phone numbers, addresses, or flattery.",
  "- Wrap your entire reply inside [PELZAN-PROFILE] and [/PELZAN-PROFILE] using the exact sections below.",
  "",
  "[PELZAN-PROFILE]",
  "Background: (<= 100 chars pure factual summary of my role/industry/current focus)",
  "Style:",
  "- (Up to 6 concise dictation/writing habits, e.g. concise sentences, keep tech terms in English, direct tone)",
  "People:",
  "- Name | Role or relation | Alias: nickname or English name | Fix: common homophone or ASR typo",
  "Organizations:",
  "- OrgName | Role or context | Alias: short name | Fix: common typo",
  "Topics:",
  "- ProjectOrTool | Short description | Related: Person or Org | Alias: alt name | Fix: common typo",
  "Terms:",
  "- TechnicalTerm (misspelling1, misspelling2)",
  "[/PELZAN-PROFILE]",
].join("\n");

const REQUEST_ZH = [
  "请把你目前已知关于我的工作背景、人脉项目、常用专有名词和表达习惯，提纯成以下固定格式，我要直接导入语音输入法 Pelzan：",
  "要求：",
  "- 只写你确定的事实，不要写夸奖和客套；严禁输出手机号、密码、密钥、验证码、精确住址等隐私。",
  "- 严格用 [PELZAN-PROFILE] 和 [/PELZAN-PROFILE] 包裹输出，照下面 6 个小节逐行填写（没有可留空）：",
  "",
  "[PELZAN-PROFILE]",
  "背景：（100 字内纯事实概括我的职业、业务方向与近期重点）",
  "习惯：",
  "- （最多 6 条简短表达习惯，如：去废话直接给结论、中英术语混输保留英文、短句分行、对外正式对内直爽）",
  "人脉：",
  "- 规范姓名 | 与我关系或角色 | 别名：英文名或花名（可用顿号分隔） | 错音：常见同音错字",
  "组织：",
  "- 组织或客户名 | 关系或说明 | 别名：简称 | 错音：常见错听",
  "项目与工具：",
  "- 项目或产品工具名 | 一句话说明 | 关联：涉及的人或组织 | 别名：别名 | 错音：常见错听",
  "词表：",
  "- 单独难写的专有词或英文缩写 (错音1, 错音2)",
  "[/PELZAN-PROFILE]",
].join("\n");

/** The request text for the interface language: Chinese for a code starting with "zh". */
export function buildProfileRequest(language: string): string {
  return language.toLowerCase().startsWith("zh") ? REQUEST_ZH : REQUEST_EN;
}

export function hasProfileMarker(value: string): boolean {
  return value.includes(PROFILE_START);
}

// ---- parsing ----

export const BACKGROUND_LIMIT = 180;
export const STYLE_RULE_LIMIT = 8;
export const STYLE_RULE_LENGTH = 80;
export const ENTITY_LIMIT = 80;
export const LIST_LIMIT = 24;
export const TERM_LENGTH = 60;
export const MISHEARING_LIMIT = 12;
export const SUMMARY_LENGTH = 240;
export const NAME_LENGTH = 80;
export const IMPORT_CONFIDENCE = 0.9;

type Section = "background" | "style" | "person" | "org" | "topic" | "terms";

const SECTION_NAMES: [Section, string[]][] = [
  ["background", ["背景", "工作背景", "background"]],
  ["style", ["习惯", "说话习惯", "表达习惯", "风格", "style", "style rule", "style rules"]],
  ["person", ["人脉", "人物", "联系人", "people", "contact", "contacts"]],
  ["org", ["组织", "公司", "公司与组织", "公司/组织", "公司组织", "客户", "organization", "organizations", "org", "orgs"]],
  [
    "topic",
    ["项目与工具", "项目/工具", "项目工具", "项目", "主题", "工具", "project", "projects", "topic", "topics", "topic and tools", "topics and tools"],
  ],
  ["terms", ["词表", "专有词", "术语", "词典", "term", "terms", "lexicon", "vocabulary"]],
];

const escapeRegExp = (s: string) => s.replace(/[.*+?^${}()|[\]\\/]/g, "\\$&");
const HEADER_NAMES = SECTION_NAMES.flatMap(([section, names]) => names.map((name) => ({ section, name }))).sort(
  (a, b) => b.name.length - a.name.length,
);
const HEADER = new RegExp(
  `^(${HEADER_NAMES.map((h) => escapeRegExp(h.name).replace(/ /g, "\\s+")).join("|")})\\s*[:：](.*)$`,
  "iu",
);

function headerOf(line: string): { section: Section; rest: string } | null {
  const stripped = line
    .replace(/^#{1,4}\s*/u, "")
    .replace(/^\*{1,2}/u, "")
    .replace(/\*{1,2}$/u, "")
    .trim();
  const match = HEADER.exec(stripped);
  if (!match) return null;
  const said = match[1].toLowerCase().replace(/\s+/g, " ");
  const section = HEADER_NAMES.find((h) => h.name === said)?.section;
  if (!section) return null;
  return { section, rest: match[2].replace(/^\*{1,2}/u, "").replace(/\*{1,2}$/u, "").trim() };
}

const BULLET = /^\s*(?:[-*•]+|\d+[.)、])\s*/u;
const removeBullet = (line: string) => line.replace(BULLET, "").trim();
const inParentheses = (s: string) => /^[(（][\s\S]*[)）]$/u.test(s.trim());
const cut = (s: string, n: number) => Array.from(s).slice(0, n).join("");

const NONE_WORDS = new Set(["无", "none", "n/a", "-"]);
/** A list value split at any run of 、 , ， / ; ；, without empty and "none" pieces. */
function splitList(value: string): string[] {
  // "n/a" is one piece although "/" separates: drop the "none" words before splitting at it.
  const keep = (p: string) => p !== "" && !NONE_WORDS.has(p.toLowerCase());
  return value
    .split(/[、,，;；]+/u)
    .map((p) => p.trim())
    .filter(keep)
    .flatMap((p) => p.split("/"))
    .map((p) => p.trim())
    .filter(keep);
}

/** Distinct values (case ignored), without those equal to the name, at most `limit`. */
function distinct(values: readonly string[], name: string, limit = LIST_LIMIT): string[] {
  const nameKey = wordKey(name);
  const seen = new Set<string>();
  const kept: string[] = [];
  for (const value of values) {
    const v = value.trim();
    const key = wordKey(v);
    if (v === "" || key === nameKey || seen.has(key)) continue;
    seen.add(key);
    kept.push(v);
    if (kept.length >= limit) break;
  }
  return kept;
}

const TERM_WITH_FIXES = /^(.+?)\s*[(（]([^()（）]*)[)）]$/su;

function parseTerm(piece: string): { word: string; fixes: string[] } {
  const item = removeBullet(piece);
  const match = TERM_WITH_FIXES.exec(item);
  if (match && match[1].trim() !== "") {
    return { word: cut(match[1].trim(), TERM_LENGTH), fixes: splitList(match[2]).slice(0, MISHEARING_LIMIT) };
  }
  return { word: cut(item.split(/[|｜]/u)[0].trim(), TERM_LENGTH), fixes: [] };
}

const NAME_PLACEHOLDERS = new Set(["规范姓名", "组织或客户名", "项目或产品工具名", "name", "orgname", "projectortool"]);
// The request's own term placeholders: the Chinese one by its start, and the English one.
const TERM_PLACEHOLDERS = ["单独难写的专有词", "TechnicalTerm"];

type CellKey = "aliases" | "fixes" | "related";
const CELL_KEYS: Record<string, CellKey> = {
  别名: "aliases",
  alias: "aliases",
  aliases: "aliases",
  错音: "fixes",
  纠错: "fixes",
  误听: "fixes",
  fix: "fixes",
  typo: "fixes",
  mishearing: "fixes",
  mishearings: "fixes",
  关联: "related",
  相关: "related",
  related: "related",
  relation: "related",
};

function stripBody(raw: string): string {
  let body = raw;
  const start = body.indexOf(PROFILE_START);
  if (start >= 0) body = body.slice(start + PROFILE_START.length);
  const end = body.indexOf(PROFILE_END);
  if (end >= 0) body = body.slice(0, end);
  const fenced = /^\s*```[\w-]*[^\S\n]*\n([\s\S]*?)\n?\s*```\s*$/u.exec(body);
  return fenced ? fenced[1] : body;
}

export interface ProfileParseResult {
  background: string;
  styleRules: string[];
  entities: ContextEntity[];
  edges: ContextEdge[];
  dictionaryEntries: DictionaryEntry[];
}

/** Whether a parse found anything to import. */
export function parsedAnything(result: ProfileParseResult): boolean {
  return result.background !== "" || result.styleRules.length > 0 || result.entities.length > 0 || result.dictionaryEntries.length > 0;
}

/** The id of an imported entity: kind prefix, then the name's letters and digits (or a hash). */
export function profileEntityId(kind: EntityKind, name: string): string {
  const prefix = kind === "person" ? "p" : kind === "org" ? "o" : "t";
  const base = name.toLowerCase().trim();
  let suffix = cut(base.replace(/\s+/gu, "_").replace(/[^\p{L}\p{N}_-]/gu, ""), 32);
  if (suffix === "") {
    let hash = 0;
    for (let i = 0; i < base.length; i++) hash = (Math.imul(hash, 31) + base.charCodeAt(i)) | 0;
    suffix = String(Math.abs(hash));
  }
  return `${prefix}_${suffix}`;
}

interface RelationRequest {
  name: string;
  section: EntityKind;
  summary: string;
  related: string[];
}

/** Parses an assistant's answer into a profile; tolerant of decoration, fences and either language. */
export function parseProfile(raw: string, clock: Pick<Clock, "now"> = systemClock): ProfileParseResult {
  const now = clock.now();
  const today = utcToday(now);
  const result: ProfileParseResult = { background: "", styleRules: [], entities: [], edges: [], dictionaryEntries: [] };
  const byName = new Map<string, ContextEntity>();
  const dictionary = new Map<string, DictionaryEntry>();
  const requests: RelationRequest[] = [];

  const addDictionary = (word: string, fixes: readonly string[]) => {
    const key = wordKey(word);
    if (key === "") return;
    let entry = dictionary.get(key);
    if (!entry) {
      entry = { word: word.trim() };
      dictionary.set(key, entry);
    }
    const aliases = entry.aliases ?? [];
    for (const fix of fixes) {
      const f = fix.trim();
      if (f !== "" && wordKey(f) !== key && !aliases.includes(f)) aliases.push(f);
    }
    if (aliases.length > 0) entry.aliases = aliases;
  };

  const parseEntity = (line: string, section: EntityKind) => {
    const item = removeBullet(line);
    if (item === "" || inParentheses(item)) return;
    const cells = item
      .split(/[|｜]/u)
      .map((c) => c.trim())
      .filter((c) => c !== "");
    if (cells.length === 0) return;
    const first = parseTerm(cells[0]);
    const name = cut(first.word, NAME_LENGTH);
    if (name === "" || NAME_PLACEHOLDERS.has(name.toLowerCase())) return;
    const aliases: string[] = [];
    const fixes = [...first.fixes];
    const related: string[] = [];
    let summary = "";
    for (const cell of cells.slice(1)) {
      const keyed = /^([^:：]+?)\s*[:：]\s*([\s\S]*)$/u.exec(cell);
      const key = keyed ? CELL_KEYS[keyed[1].trim().toLowerCase()] : undefined;
      if (keyed && key) {
        const list = splitList(keyed[2]);
        if (key === "aliases") aliases.push(...list);
        else if (key === "fixes") fixes.push(...list);
        else related.push(...list);
      } else {
        summary = cut(summary ? `${summary} · ${cell}` : cell, SUMMARY_LENGTH);
      }
    }
    const corrections = distinct(fixes, name);
    const key = wordKey(name);
    const existing = byName.get(key);
    if (existing) {
      existing.aliases = distinct([...existing.aliases, ...aliases], existing.name);
      existing.corrections = distinct([...existing.corrections, ...corrections], existing.name);
      if (!existing.summary) existing.summary = summary;
    } else if (result.entities.length < ENTITY_LIMIT) {
      const entity: ContextEntity = {
        id: profileEntityId(section, name),
        name,
        kind: section,
        summary,
        aliases: distinct(aliases, name),
        corrections,
        firstSeen: today,
        lastSeen: today,
        mentions: 1,
        source: "ai-import",
      };
      byName.set(key, entity);
      result.entities.push(entity);
    }
    addDictionary(name, corrections);
    requests.push({ name, section, summary, related });
  };

  let section: Section | null = null;
  for (const rawLine of stripBody(raw).split(/\r?\n|\r/u)) {
    const line = rawLine.trim();
    if (line === "" || line === "---") continue;
    const header = headerOf(line);
    if (header) {
      section = header.section;
      if (section === "background" && header.rest !== "" && !inParentheses(header.rest)) {
        result.background = cut(header.rest, BACKGROUND_LIMIT);
      }
      continue;
    }
    switch (section) {
      case "background": {
        const item = removeBullet(line);
        if (result.background === "" && item !== "" && !inParentheses(item)) result.background = cut(item, BACKGROUND_LIMIT);
        break;
      }
      case "style": {
        // Tested for parentheses before the cut: the English placeholder is longer than a rule.
        const item = removeBullet(line);
        const rule = cut(item, STYLE_RULE_LENGTH);
        if (rule !== "" && !inParentheses(item) && !result.styleRules.includes(rule) && result.styleRules.length < STYLE_RULE_LIMIT) {
          result.styleRules.push(rule);
        }
        break;
      }
      case "person":
      case "org":
      case "topic":
        parseEntity(line, section);
        break;
      case "terms":
        for (const piece of removeBullet(line).split(/[;；]/u)) {
          const term = parseTerm(piece);
          if (term.word === "" || TERM_PLACEHOLDERS.some((p) => term.word.startsWith(p))) continue;
          addDictionary(term.word, term.fixes);
        }
        break;
      default:
        break;
    }
  }

  const validAt = utcStamp(now);
  const triples = new Set<string>();
  const addEdge = (srcId: string, rel: string, dstId: string, fact: string) => {
    const triple = `${srcId}\u0000${rel}\u0000${dstId}`;
    if (triples.has(triple)) return;
    triples.add(triple);
    result.edges.push({
      id: `ed_${result.edges.length + 1}_${srcId.slice(-6)}_${dstId.slice(-6)}`,
      srcId,
      rel,
      dstId,
      fact: cut(fact, SUMMARY_LENGTH),
      validAt,
      invalidAt: null,
      supersededBy: null,
      confidence: IMPORT_CONFIDENCE,
    });
  };
  for (const request of requests) {
    const entity = byName.get(wordKey(request.name));
    if (!entity) continue;
    addEdge(SELF_ID, SELF_RELATION[request.section], entity.id, request.summary || request.name);
    for (const other of request.related) {
      const target = byName.get(wordKey(other));
      if (!target || target === entity) continue;
      addEdge(entity.id, "RELATED_TO", target.id, `${entity.name} ↔ ${target.name}`);
    }
  }
  result.dictionaryEntries = [...dictionary.values()];
  return result;
}

// ---- merging ----

/** Merges imported entities and edges into a graph: names already there are updated, not doubled. */
export function mergeProfileIntoGraph(
  graph: ContextGraph,
  entities: readonly ContextEntity[],
  edges: readonly ContextEdge[],
  clock: Pick<Clock, "now"> = systemClock,
): ContextGraph {
  const today = utcToday(clock.now());
  const merged = graph.entities.map((e) => ({ ...e, aliases: [...e.aliases], corrections: [...e.corrections] }));
  const byName = new Map<string, ContextEntity>();
  for (const entity of merged) byName.set(wordKey(entity.name), entity);
  const idMap = new Map<string, string>();
  for (const imported of entities) {
    const existing = byName.get(wordKey(imported.name));
    if (existing) {
      idMap.set(imported.id, existing.id);
      existing.aliases = distinct([...existing.aliases, ...imported.aliases], existing.name);
      existing.corrections = distinct([...existing.corrections, ...imported.corrections], existing.name);
      if (!existing.summary) existing.summary = imported.summary;
      existing.lastSeen = today;
      existing.mentions = (existing.mentions ?? 1) + 1;
    } else {
      const added = { ...imported, firstSeen: imported.firstSeen || today, lastSeen: today };
      merged.push(added);
      byName.set(wordKey(added.name), added);
      idMap.set(imported.id, imported.id);
    }
  }
  const mergedEdges = [...graph.edges];
  const triples = new Set(mergedEdges.map((e) => `${e.srcId}\u0000${e.rel}\u0000${e.dstId}`));
  for (const edge of edges) {
    const srcId = idMap.get(edge.srcId) ?? edge.srcId;
    const dstId = idMap.get(edge.dstId) ?? edge.dstId;
    const triple = `${srcId}\u0000${edge.rel}\u0000${dstId}`;
    if (triples.has(triple)) continue;
    triples.add(triple);
    mergedEdges.push({ ...edge, srcId, dstId });
  }
  return { version: 1, entities: merged, edges: mergedEdges };
}

/** The union of the current dictionary and imported entries: current entries gain aliases, new words are appended. */
export function mergeImportedDictionary(
  current: readonly DictionaryEntry[],
  imported: readonly DictionaryEntry[],
): DictionaryEntry[] {
  return mergeDictionary([], current, imported);
}
