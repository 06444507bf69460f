/**
 * The vocabulary page's rules that need no view: its sections computed from the context graph, the
 * dictionary and the search text, and the graph edits (new entries, deletions).
 */
import { wordKey, type DictionaryEntry } from "../services/dictionary";
import {
  SELF_ID,
  SELF_RELATION,
  utcStamp,
  utcToday,
  type Clock,
  type ContextEdge,
  type ContextEntity,
  type ContextGraph,
  type EntityKind,
} from "../services/profile";
import { collatorFor } from "../../i18n/format";

export const PLAIN_TERMS_SHOWN = 80;
export const PRIMARY_MEMBERS_SHOWN = 8;
export const OTHER_MEMBERS_SHOWN = 6;
export const OWN_COMPANY_SCORE = 100_000;
const OWN_COMPANY_ID = "o_vanmek";
const OWN_COMPANY_NAME = "vanmek";

export interface Chip {
  value: string;
  kind: "correction" | "alias";
}

export interface CorrectionRow {
  /** "e:" + entity id, or "d:" + the word's key. */
  key: string;
  name: string;
  summary: string;
  chips: Chip[];
  entity?: ContextEntity;
  word?: string;
}

export interface Company {
  entity: ContextEntity;
  members: ContextEntity[];
  /** Members before a search narrowed them. */
  memberCount: number;
  score: number;
}

export interface VocabularySections {
  termCount: number;
  rows: CorrectionRow[];
  primary: Company | null;
  external: Company[];
  independent: ContextEntity[];
  topics: ContextEntity[];
  plainTerms: DictionaryEntry[];
}

/** Whether the query (trimmed, any case) occurs in one of the fields; an empty query matches. */
export function matches(query: string, ...fields: (string | readonly string[] | undefined)[]): boolean {
  const q = query.trim().toLowerCase();
  if (q === "") return true;
  return fields.some((f) =>
    typeof f === "string" ? f.toLowerCase().includes(q) : Array.isArray(f) ? f.some((v) => v.toLowerCase().includes(q)) : false,
  );
}

/** An entity's chips: corrections, then aliases, each key once. */
export function entityChips(entity: ContextEntity): Chip[] {
  const seen = new Set<string>();
  const chips: Chip[] = [];
  const take = (value: string, kind: Chip["kind"]) => {
    const key = wordKey(value);
    if (key === "" || seen.has(key)) return;
    seen.add(key);
    chips.push({ value, kind });
  };
  for (const c of entity.corrections) take(c, "correction");
  for (const a of entity.aliases) take(a, "alias");
  return chips;
}

const isLive = (edge: ContextEdge) => !edge.invalidAt && !edge.supersededBy;

export function computeSections(
  graph: ContextGraph,
  entries: readonly DictionaryEntry[],
  search: string,
  locale?: string,
): VocabularySections {
  const query = search.trim();
  const names = new Set(graph.entities.map((e) => wordKey(e.name)));
  const termKeys = new Set([...names, ...entries.map((e) => wordKey(e.word))]);
  const entityMatches = (e: ContextEntity) => matches(query, e.name, e.summary, e.corrections, e.aliases);

  const rows: CorrectionRow[] = [];
  for (const entity of graph.entities) {
    const chips = entityChips(entity);
    if (chips.length === 0) continue;
    if (!matches(query, entity.name, entity.summary, chips.map((c) => c.value))) continue;
    rows.push({ key: `e:${entity.id}`, name: entity.name, summary: entity.summary, chips, entity });
  }
  for (const entry of entries) {
    const key = wordKey(entry.word);
    const aliases = entry.aliases ?? [];
    if (names.has(key) || aliases.length === 0 || !matches(query, entry.word, aliases)) continue;
    rows.push({ key: `d:${key}`, name: entry.word, summary: "", chips: aliases.map((value) => ({ value, kind: "alias" })), word: entry.word });
  }

  const collator = collatorFor(locale);
  const byMentions = (a: ContextEntity, b: ContextEntity) =>
    (b.mentions ?? 0) - (a.mentions ?? 0) || collator.compare(a.name, b.name);

  const orgs = graph.entities.filter((e) => e.kind === "org");
  const orgIds = new Set(orgs.map((o) => o.id));
  const membership = new Map<string, string>();
  for (const edge of graph.edges) {
    if (!isLive(edge) || edge.rel.toUpperCase() !== "MEMBER_OF" || !orgIds.has(edge.dstId)) continue;
    membership.set(edge.srcId, edge.dstId);
  }
  const people = graph.entities.filter((e) => e.kind === "person");
  const companies: Company[] = orgs.map((entity) => {
    const members = people.filter((p) => membership.get(p.id) === entity.id).sort(byMentions);
    const own = entity.id === OWN_COMPANY_ID || entity.name.trim().toLowerCase() === OWN_COMPANY_NAME;
    return {
      entity,
      members,
      memberCount: members.length,
      score: (own ? OWN_COMPANY_SCORE : 0) + 10 * members.length + (entity.mentions ?? 0),
    };
  });
  companies.sort((a, b) => b.score - a.score);
  const shown: Company[] = [];
  for (const company of companies) {
    if (entityMatches(company.entity)) {
      shown.push(company);
      continue;
    }
    const members = company.members.filter(entityMatches);
    if (members.length > 0) shown.push({ ...company, members });
  }
  const independent = people.filter((p) => !membership.has(p.id) && entityMatches(p)).sort(byMentions);
  const topics = graph.entities.filter((e) => e.kind === "topic" && entityMatches(e));
  const plainTerms = entries.filter(
    (e) => !names.has(wordKey(e.word)) && (e.aliases ?? []).length === 0 && matches(query, e.word),
  );
  return {
    termCount: termKeys.size - (termKeys.has("") ? 1 : 0),
    rows,
    primary: shown[0] ?? null,
    external: shown.slice(1),
    independent,
    topics,
    plainTerms,
  };
}

/** Splits a list typed in the add-entry dialog at 、 , ， ; or ；. */
export function splitEntryList(value: string): string[] {
  return value
    .split(/[、,，;；]/u)
    .map((p) => p.trim())
    .filter((p) => p !== "");
}

export interface NewEntry {
  name: string;
  kind: EntityKind;
  summary: string;
  aliases: string[];
  corrections: string[];
}

/** The graph with a hand-made entry and its edge from the user appended; answers the new entity too. */
export function addEntry(graph: ContextGraph, entry: NewEntry, clock: Clock): { graph: ContextGraph; entity: ContextEntity } {
  const now = clock.now();
  let random = "";
  while (random.length < 4) random += Math.floor(clock.random() * 36).toString(36);
  const entity: ContextEntity = {
    id: `m_${now}_${random}`,
    name: entry.name,
    kind: entry.kind,
    summary: entry.summary,
    aliases: entry.aliases,
    corrections: entry.corrections,
    firstSeen: utcToday(now),
    lastSeen: utcToday(now),
    mentions: 1,
    source: "manual",
  };
  const edge: ContextEdge = {
    id: `ed_m_${now}`,
    srcId: SELF_ID,
    rel: SELF_RELATION[entry.kind],
    dstId: entity.id,
    fact: entry.summary || entry.name,
    validAt: utcStamp(now),
    invalidAt: null,
    supersededBy: null,
    confidence: 1,
  };
  return { graph: { ...graph, entities: [...graph.entities, entity], edges: [...graph.edges, edge] }, entity };
}

/** The graph without an entity and every edge touching it. */
export function deleteEntity(graph: ContextGraph, id: string): ContextGraph {
  return {
    ...graph,
    entities: graph.entities.filter((e) => e.id !== id),
    edges: graph.edges.filter((e) => e.srcId !== id && e.dstId !== id),
  };
}

export function replaceEntity(graph: ContextGraph, entity: ContextEntity): ContextGraph {
  return { ...graph, entities: graph.entities.map((e) => (e.id === entity.id ? entity : e)) };
}
