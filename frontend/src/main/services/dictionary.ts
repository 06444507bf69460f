/**
 * The user dictionary as the views see it: reading and writing it through the native side, its
 * text form (one entry a line, misheard spellings in parentheses), de-duplication, the three-way
 * merge every save runs, and the plan of a word-list file import. Everything but the two access
 * functions is pure.
 */
import { invoke } from "../../bridge/core";
import { createLogger } from "../../shared/logger";

const log = createLogger("Dictionary");

export interface DictionaryEntry {
  word: string;
  /** Absent when the entry has none. */
  aliases?: string[];
}

export interface UserDictionary {
  enabled: boolean;
  entries: DictionaryEntry[];
  threshold: number;
  rawText: string;
}

/** The matching threshold written when neither the native side nor the configuration holds one. */
export const DEFAULT_DICTIONARY_THRESHOLD = 0.13;
export const IMPORT_FILE_LIMIT_BYTES = 1_048_576;
export const IMPORT_ROW_LIMIT = 5000;
export const WORD_LENGTH_LIMIT = 40;
export const REJECTED_TEXT_LIMIT = 60;

// ---- access ----

export async function saveUserDictionary(dictionary: UserDictionary): Promise<void> {
  log.debug(`saveUserDictionary: entries=${dictionary.entries.length}`);
  await invoke("save_user_dictionary", { dictionary });
}

export async function getUserDictionary(): Promise<UserDictionary> {
  return readUserDictionary(await invoke<unknown>("get_user_dictionary"));
}

// ---- records ----

function readEntry(raw: unknown): DictionaryEntry | null {
  if (!raw || typeof raw !== "object") return null;
  const r = raw as Record<string, unknown>;
  if (typeof r.word !== "string") return null;
  const aliases = Array.isArray(r.aliases) ? r.aliases.filter((a): a is string => typeof a === "string") : [];
  return aliases.length > 0 ? { word: r.word, aliases } : { word: r.word };
}

/** The entries of a stored dictionary record (a configuration's `userDictionary`); none when absent. */
export function dictionaryEntries(value: unknown): DictionaryEntry[] {
  const entries = (value as { entries?: unknown } | null | undefined)?.entries;
  if (!Array.isArray(entries)) return [];
  return entries.map(readEntry).filter((e): e is DictionaryEntry => e !== null);
}

/** The threshold a stored record holds, or undefined when it has none. */
export function dictionaryThreshold(value: unknown): number | undefined {
  const threshold = (value as { threshold?: unknown } | null | undefined)?.threshold;
  return typeof threshold === "number" && Number.isFinite(threshold) ? threshold : undefined;
}

/** Reads a stored record into its full form (missing members take their defaults). */
export function readUserDictionary(value: unknown): UserDictionary {
  const entries = dictionaryEntries(value);
  const enabled = (value as { enabled?: unknown } | null | undefined)?.enabled;
  const rawText = (value as { rawText?: unknown } | null | undefined)?.rawText;
  return {
    enabled: enabled === true,
    entries,
    threshold: dictionaryThreshold(value) ?? DEFAULT_DICTIONARY_THRESHOLD,
    rawText: typeof rawText === "string" ? rawText : formatDictionaryText(entries),
  };
}

/** The record the front end writes: enabled exactly when an entry remains, rawText its text form. */
export function buildUserDictionary(entries: DictionaryEntry[], threshold = DEFAULT_DICTIONARY_THRESHOLD): UserDictionary {
  return { enabled: entries.length > 0, entries, threshold, rawText: formatDictionaryText(entries) };
}

// ---- text form ----

export function wordKey(word: string): string {
  return word.trim().toLowerCase();
}

function aliasesOf(entry: DictionaryEntry): string[] {
  return entry.aliases ?? [];
}

function entryWith(word: string, aliases: readonly string[]): DictionaryEntry {
  return aliases.length > 0 ? { word, aliases: [...aliases] } : { word };
}

export function formatDictionaryText(entries: readonly DictionaryEntry[]): string {
  return entries
    .map((e) => (aliasesOf(e).length > 0 ? `${e.word} (${aliasesOf(e).join(", ")})` : e.word))
    .join("\n");
}

// A word, optional white space and a parenthesised part at the very end (either kind of
// parenthesis at either side, none inside it).
const WITH_ALIASES = /^(.+?)\s*[(（]([^()（）]*)[)）]$/su;

export function parseDictionaryText(text: string): DictionaryEntry[] {
  const entries: DictionaryEntry[] = [];
  for (const rawLine of text.split(/\r?\n|\r/)) {
    const line = rawLine.trim();
    if (line === "") continue;
    const match = WITH_ALIASES.exec(line);
    if (match && match[1].trim() !== "") {
      const aliases = match[2]
        .split(/[,，、]/)
        .map((a) => a.trim())
        .filter((a) => a !== "");
      entries.push(entryWith(match[1].trim(), aliases));
      continue;
    }
    for (const piece of line.split(/[,，]/)) {
      const word = piece.trim();
      if (word !== "") entries.push({ word });
    }
  }
  return entries;
}

/** Keeps the first entry of every word key, in order. */
export function dedupeEntries(entries: readonly DictionaryEntry[]): DictionaryEntry[] {
  const seen = new Set<string>();
  const kept: DictionaryEntry[] = [];
  for (const entry of entries) {
    const key = wordKey(entry.word);
    if (seen.has(key)) continue;
    seen.add(key);
    kept.push(entry);
  }
  return kept;
}

function sameAliases(a: readonly string[], b: readonly string[]): boolean {
  return a.length === b.length && a.every((v, i) => v === b[i]);
}

function byKey(entries: readonly DictionaryEntry[]): Map<string, DictionaryEntry> {
  const map = new Map<string, DictionaryEntry>();
  for (const e of entries) {
    const key = wordKey(e.word);
    if (!map.has(key)) map.set(key, e);
  }
  return map;
}

/**
 * Three-way merge of the entries being saved (local) with those the native side holds now
 * (remote), against the entries last saved or loaded (base): changes made elsewhere since then
 * survive, and the local edits win where both changed the same entry.
 */
export function mergeDictionary(
  base: readonly DictionaryEntry[],
  local: readonly DictionaryEntry[],
  remote: readonly DictionaryEntry[],
): DictionaryEntry[] {
  const baseMap = byKey(base);
  const remoteMap = byKey(remote);
  const localKeys = new Set(local.map((e) => wordKey(e.word)));
  const merged: DictionaryEntry[] = [];
  for (const entry of local) {
    const key = wordKey(entry.word);
    const theirs = remoteMap.get(key);
    if (!theirs) {
      merged.push(entry);
      continue;
    }
    const before = baseMap.get(key);
    if (before && sameAliases(aliasesOf(entry), aliasesOf(before))) {
      merged.push(entryWith(entry.word, aliasesOf(theirs)));
      continue;
    }
    const baseAliases = new Set(before ? aliasesOf(before) : []);
    const aliases = [...aliasesOf(entry)];
    for (const alias of aliasesOf(theirs)) {
      if (!baseAliases.has(alias) && !aliases.includes(alias)) aliases.push(alias);
    }
    merged.push(entryWith(entry.word, aliases));
  }
  for (const entry of remote) {
    const key = wordKey(entry.word);
    if (!baseMap.has(key) && !localKeys.has(key)) merged.push(entry);
  }
  return dedupeEntries(merged);
}

/**
 * Puts a word first with exactly the given aliases (distinct; none when empty), dropping every
 * other entry of its key.
 */
export function putDictionaryWordFirst(
  config: { userDictionary?: unknown } | null | undefined,
  word: string,
  aliases: readonly string[],
): DictionaryEntry[] {
  const trimmed = word.trim();
  const key = wordKey(trimmed);
  const rest = dictionaryEntries(config?.userDictionary).filter((e) => wordKey(e.word) !== key);
  return dedupeEntries([entryWith(trimmed, [...new Set(aliases)]), ...rest]);
}

/** Splits an aliases text at "," "，" or "、", dropping empty pieces and those equal to the word ignoring case. */
export function splitAliasText(text: string, word: string): string[] {
  const key = wordKey(word);
  const kept: string[] = [];
  for (const piece of text.split(/[,，、]/)) {
    const alias = piece.trim();
    if (alias !== "" && alias.toLowerCase() !== key && !kept.includes(alias)) kept.push(alias);
  }
  return kept;
}

/**
 * Adds a word with aliases: an entry of the same key gets the aliases it lacks appended (its order
 * kept); otherwise a new entry is appended. The result is de-duplicated.
 */
export function addDictionaryWord(
  entries: readonly DictionaryEntry[],
  word: string,
  aliases: readonly string[],
): DictionaryEntry[] {
  const key = wordKey(word);
  let found = false;
  const next = entries.map((entry) => {
    if (found || wordKey(entry.word) !== key) return entry;
    found = true;
    const merged = [...aliasesOf(entry)];
    for (const alias of aliases) if (!merged.includes(alias)) merged.push(alias);
    return entryWith(entry.word, merged);
  });
  if (!found) next.push(entryWith(word, aliases));
  return dedupeEntries(next);
}

// ---- word-list import ----

export type RejectReason = "empty" | "tooLong" | "invalid";

export interface RejectedRow {
  line: number;
  reason: RejectReason;
  text: string;
}

export interface ImportPreview {
  added: DictionaryEntry[];
  updated: DictionaryEntry[];
  duplicates: number;
  rejected: RejectedRow[];
  truncated: number;
  result: DictionaryEntry[];
}

const HEADER_WORDS = new Set(["word", "words", "term", "terms", "词", "词条", "词汇", "单词", "术语"]);
const DELIMITERS = [",", "\t", ";"] as const;
// Control characters (other than tab and the line breaks, which are named apart), line breaks,
// and the characters the text form gives a meaning to.
const INVALID = /[\u0000-\u0008\u000B\u000C\u000E-\u001F\u007F\r\n,，()（）]/u;
const ALIAS_SEPARATORS = /[|;；、，]/;

function chooseDelimiter(text: string): string {
  const end = text.search(/[\r\n]/);
  const first = end < 0 ? text : text.slice(0, end);
  const counts = new Map<string, number>(DELIMITERS.map((d) => [d, 0]));
  let quoted = false;
  for (const ch of first) {
    if (ch === '"') quoted = !quoted;
    else if (!quoted && counts.has(ch)) counts.set(ch, counts.get(ch)! + 1);
  }
  let best: string = ",";
  let bestCount = 0;
  for (const d of DELIMITERS) {
    const n = counts.get(d)!;
    if (n > bestCount) {
      best = d;
      bestCount = n;
    }
  }
  return best;
}

interface Row {
  line: number;
  cells: string[];
}

function splitRows(text: string, delimiter: string): Row[] {
  const rows: Row[] = [];
  let line = 1;
  let rowLine = 1;
  let cells: string[] = [];
  let cell = "";
  let i = 0;
  let cellStart = true;
  const endRow = () => {
    cells.push(cell);
    rows.push({ line: rowLine, cells });
    cells = [];
    cell = "";
    cellStart = true;
  };
  while (i < text.length) {
    const ch = text[i];
    if (cellStart) {
      cellStart = false;
      let j = i;
      while (j < text.length && /\s/.test(text[j]) && text[j] !== delimiter && text[j] !== "\r" && text[j] !== "\n") j++;
      if (text[j] === '"') {
        // A quoted cell: the white space before it is dropped.
        j++;
        while (j < text.length) {
          const c = text[j];
          if (c === '"') {
            if (text[j + 1] === '"') {
              cell += '"';
              j += 2;
              continue;
            }
            j++;
            break;
          }
          if (c === "\r" || c === "\n") {
            if (c === "\r" && text[j + 1] === "\n") {
              cell += "\r\n";
              j += 2;
            } else {
              cell += c;
              j++;
            }
            line++;
            continue;
          }
          cell += c;
          j++;
        }
        i = j;
        continue;
      }
    }
    if (ch === delimiter) {
      cells.push(cell);
      cell = "";
      cellStart = true;
      i++;
    } else if (ch === "\r" || ch === "\n") {
      i += ch === "\r" && text[i + 1] === "\n" ? 2 : 1;
      endRow();
      line++;
      rowLine = line;
    } else {
      cell += ch;
      i++;
    }
  }
  if (cell !== "" || cells.length > 0 || !cellStart) endRow();
  return rows;
}

function codePoints(text: string): string[] {
  return Array.from(text);
}

function rejectReason(word: string): RejectReason | null {
  if (word === "") return "empty";
  if (codePoints(word).length > WORD_LENGTH_LIMIT) return "tooLong";
  if (INVALID.test(word)) return "invalid";
  return null;
}

/** Plans the import of a word-list file (CSV, TSV or plain text) into the given entries. */
export function planWordListImport(text: string, existing: readonly DictionaryEntry[]): ImportPreview {
  const body = text.startsWith("\uFEFF") ? text.slice(1) : text;
  const rows = splitRows(body, chooseDelimiter(body));
  const result: DictionaryEntry[] = existing.map((e) => entryWith(e.word, aliasesOf(e)));
  const index = new Map<string, number>();
  result.forEach((e, i) => {
    const key = wordKey(e.word);
    if (!index.has(key)) index.set(key, i);
  });
  const existingCount = result.length;
  const addedKeys: string[] = [];
  const updatedKeys = new Set<string>();
  const rejected: RejectedRow[] = [];
  let duplicates = 0;
  let truncated = 0;
  let processed = 0;
  let first = true;

  for (const row of rows) {
    if (row.cells.every((c) => c.trim() === "")) continue;
    if (first) {
      first = false;
      if (HEADER_WORDS.has(row.cells[0].trim().toLowerCase())) continue;
    }
    if (processed >= IMPORT_ROW_LIMIT) {
      truncated++;
      continue;
    }
    processed++;
    const word = row.cells[0].trim();
    const reason = rejectReason(word);
    if (reason) {
      rejected.push({ line: row.line, reason, text: codePoints(row.cells.join(",")).slice(0, REJECTED_TEXT_LIMIT).join("") });
      continue;
    }
    const key = wordKey(word);
    const aliases: string[] = [];
    for (const cell of row.cells.slice(1)) {
      for (const piece of cell.split(ALIAS_SEPARATORS)) {
        const alias = piece.trim();
        if (alias === "" || wordKey(alias) === key || INVALID.test(alias) || aliases.includes(alias)) continue;
        aliases.push(alias);
      }
    }
    const at = index.get(key);
    if (at === undefined) {
      index.set(key, result.length);
      result.push(entryWith(word, aliases));
      addedKeys.push(key);
      continue;
    }
    const entry = result[at];
    const fresh = aliases.filter((a) => !aliasesOf(entry).includes(a));
    if (fresh.length === 0) {
      duplicates++;
      continue;
    }
    result[at] = entryWith(entry.word, [...aliasesOf(entry), ...fresh]);
    if (at < existingCount) updatedKeys.add(key);
  }

  return {
    added: addedKeys.map((k) => result[index.get(k)!]),
    updated: [...updatedKeys].map((k) => result[index.get(k)!]),
    duplicates,
    rejected,
    truncated,
    result,
  };
}
