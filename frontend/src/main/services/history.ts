/**
 * The main window's one access path to the native history store: dictation records (with one
 * cached list), statistics, the day diary, the retention setting and the kept audio. Read-only
 * calls the views can live without fall back to empty values; every call that changes stored data
 * passes the native error on. Changes are announced with page-wide window events.
 */
import { invoke } from "../../bridge/core";
import { createLogger, errorText } from "../../shared/logger";
import { saveFileDialog } from "./dialog";

const log = createLogger("History");

export const HISTORY_UPDATED_EVENT = "history-updated";
export const HISTORY_RETENTION_CHANGED_EVENT = "history-retention-changed";
export const AUDIO_HISTORY_CHANGED_EVENT = "audio-history-changed";

/** How many records `load_history` answers, and how many the cache keeps. */
export const HISTORY_CACHE_LIMIT = 100;

export interface HistoryRecord {
  id: string;
  timestamp: number;
  content: string;
  duration: number;
  wordCount: number;
  rawContent?: string;
}

export interface HistoryStats {
  totalDuration: number;
  totalWords: number;
  totalCount: number;
  todayCount: number;
  activeDays: number;
  [key: string]: unknown;
}

export interface DayDiary {
  summary: string;
  count: number;
  [key: string]: unknown;
}

export type RetentionDays = 7 | 30 | 90 | 365 | null;

export interface HistoryAudioItem {
  historyId: string;
  durationMs: number;
  retryText: string | null;
}

export interface HistoryAudioStatus {
  enabled: boolean;
  count: number;
  bytes: number;
}

function dispatch(name: string, detail?: unknown): void {
  window.dispatchEvent(detail === undefined ? new Event(name) : new CustomEvent(name, { detail }));
}

function toNumber(value: unknown): number {
  const n = typeof value === "number" ? value : Number(value);
  return Number.isFinite(n) ? n : 0;
}

/** Rebuilds a native record with exactly the six fields of HistoryRecord. */
export function rebuildRecord(raw: unknown): HistoryRecord {
  const r = (raw ?? {}) as Record<string, unknown>;
  const record: HistoryRecord = {
    id: String(r.id ?? ""),
    timestamp: Math.trunc(toNumber(r.timestamp)),
    content: typeof r.content === "string" ? r.content : String(r.content ?? ""),
    duration: Math.trunc(toNumber(r.duration)),
    wordCount: Math.trunc(toNumber(r.wordCount)),
  };
  if (typeof r.rawContent === "string") record.rawContent = r.rawContent;
  return record;
}

// ---- records ----

let cache: HistoryRecord[] | null = null;

/**
 * The newest records. The first successful load is cached; a failed load rejects without caching
 * anything, so the next call asks the native side again.
 */
export async function loadHistoryOrFail(): Promise<HistoryRecord[]> {
  if (cache) return cache;
  let answer: unknown;
  try {
    answer = await invoke<unknown[]>("load_history");
  } catch (error) {
    log.error(`Failed to load history: ${errorText(error)}`);
    throw error;
  }
  const records = (Array.isArray(answer) ? answer : []).map(rebuildRecord);
  cache = records;
  return records;
}

/**
 * The newest records; a failed load answers an empty list without caching it, so the next call
 * asks the native side again rather than showing an empty history for the rest of the session.
 */
export async function loadHistory(): Promise<HistoryRecord[]> {
  try {
    return await loadHistoryOrFail();
  } catch {
    return [];
  }
}

/** One page of records, newest first (pages count from 1); a failed read answers an empty list. */
export async function loadHistoryPaged(page: number, pageSize: number): Promise<HistoryRecord[]> {
  try {
    const answer = await invoke<unknown[]>("load_history_paged", { page, pageSize });
    return (Array.isArray(answer) ? answer : []).map(rebuildRecord);
  } catch (error) {
    log.error(`Failed to load history page ${page}: ${errorText(error)}`);
    return [];
  }
}

export interface NewHistoryRecord {
  content: string;
  duration: number;
  wordCount: number;
  timestamp: number;
  rawContent?: string | null;
}

export async function addHistoryRecord(record: NewHistoryRecord): Promise<HistoryRecord> {
  try {
    const args: Record<string, unknown> = {
      content: record.content,
      duration: record.duration,
      wordCount: record.wordCount,
      timestamp: record.timestamp,
    };
    if (typeof record.rawContent === "string") args.rawContent = record.rawContent;
    const answer = await invoke("add_history_record", args);
    const added = rebuildRecord(answer);
    if (cache) cache = [added, ...cache].slice(0, HISTORY_CACHE_LIMIT);
    return added;
  } catch (error) {
    log.error(`Failed to add history record: ${errorText(error)}`);
    throw error;
  }
}

export async function deleteHistoryRecord(id: string): Promise<void> {
  try {
    await invoke("delete_history_record", { id });
    if (cache) cache = cache.filter((r) => r.id !== id);
  } catch (error) {
    log.error(`Failed to delete history record: ${errorText(error)}`);
    throw error;
  }
}

export function invalidateHistoryCache(): void {
  cache = null;
}

export async function clearHistory(): Promise<void> {
  await invoke("clear_history");
  cache = [];
  dispatch(HISTORY_UPDATED_EVENT);
}

// ---- statistics ----

export async function getDailyActivity<T = unknown>(days = 210): Promise<T[]> {
  try {
    const answer = await invoke<T[]>("get_daily_activity", { days });
    return Array.isArray(answer) ? answer : [];
  } catch (error) {
    log.error(`Failed to get daily activity: ${errorText(error)}`);
    return [];
  }
}

const EMPTY_STATS: HistoryStats = { totalDuration: 0, totalWords: 0, totalCount: 0, todayCount: 0, activeDays: 0 };

export async function getFullStats(): Promise<HistoryStats> {
  try {
    return await invoke<HistoryStats>("get_full_stats");
  } catch (error) {
    log.error(`Failed to get full stats: ${errorText(error)}`);
    return { ...EMPTY_STATS };
  }
}

// ---- day diary ----

export const getDayDiary = (date: string) => invoke<DayDiary>("get_day_diary", { date });
export const generateDayDiary = (date: string, lang: string) =>
  invoke<DayDiary>("generate_day_diary", { date, lang });

const diaryRequests = new Map<string, Promise<DayDiary>>();

/** The stored diary of a date, generated when it has records but no summary yet. */
export function loadOrGenerateDayDiary(date: string, lang: string): Promise<DayDiary> {
  const pending = diaryRequests.get(date);
  if (pending) return pending;
  const request = (async () => {
    const stored = await getDayDiary(date);
    if ((typeof stored?.summary === "string" && stored.summary !== "") || toNumber(stored?.count) === 0) return stored;
    return generateDayDiary(date, lang);
  })();
  diaryRequests.set(date, request);
  const forget = () => {
    if (diaryRequests.get(date) === request) diaryRequests.delete(date);
  };
  request.then(forget, forget);
  return request;
}

const DIARY_ERROR_KEYS: Record<string, string> = {
  DIARY_NO_RECORDS: "home.diary.errorNoRecords",
  DIARY_LLM_UNCONFIGURED: "home.diary.errorUnconfigured",
  DIARY_EMPTY_OUTPUT: "home.diary.errorEmpty",
  DIARY_CHANGED: "home.diary.errorChanged",
  DIARY_BAD_DATE: "home.diary.errorGeneric",
};

export function diaryErrorMessage(error: unknown): { key: string; detail?: string } {
  const text = errorText(error).trim();
  const known = DIARY_ERROR_KEYS[text];
  if (known) return { key: known };
  if (text === "" || text === "undefined") return { key: "home.diary.errorGeneric" };
  return { key: "home.diary.errorGeneric", detail: text };
}

function characters(text: string): string[] {
  const Segmenter = (Intl as unknown as { Segmenter?: typeof Intl.Segmenter }).Segmenter;
  if (Segmenter) return Array.from(new Segmenter(undefined, { granularity: "grapheme" }).segment(text), (s) => s.segment);
  return Array.from(text);
}

const SENTENCE_ENDS = new Set(["。", "！", "？", ".", "!", "?", "；", ";"]);

/** Cuts a diary summary to `limit` user-perceived characters, at a sentence end when one is late enough. */
export function truncateDiarySummary(text: string, limit = 140): string {
  const chars = characters(text.trim());
  if (chars.length <= limit) return chars.join("");
  if (limit <= 0) return "";
  let lastEnd = -1;
  for (let i = 0; i < limit; i++) if (SENTENCE_ENDS.has(chars[i])) lastEnd = i;
  if (lastEnd >= 0 && lastEnd + 1 >= Math.floor(limit / 2)) return chars.slice(0, lastEnd + 1).join("").trimEnd();
  return `${chars.slice(0, limit - 1).join("").trimEnd()}…`;
}

/** Keyboard movement through a list of dates. */
export function stepDateByKey(dates: readonly string[], current: string | null | undefined, key: string): string | null {
  if (dates.length === 0) return null;
  const index = current ? dates.indexOf(current) : -1;
  switch (key) {
    case "ArrowLeft":
    case "ArrowUp":
      return index <= 0 ? dates[0] : dates[index - 1];
    case "ArrowRight":
    case "ArrowDown":
      if (index < 0) return dates[dates.length - 1];
      return dates[Math.min(index + 1, dates.length - 1)];
    case "Home":
      return dates[0];
    case "End":
      return dates[dates.length - 1];
    default:
      return null;
  }
}

export interface DiaryRequestToken {
  begin(date: string): number;
  reset(): void;
  isCurrent(number: number, date: string): boolean;
}

/** Lets a view apply only the answer of its latest diary request. */
export function createDiaryRequestToken(): DiaryRequestToken {
  let counter = 0;
  let latest: { number: number; date: string } | null = null;
  return {
    begin(date) {
      counter += 1;
      latest = { number: counter, date };
      return counter;
    },
    reset() {
      counter += 1;
      latest = null;
    },
    isCurrent(number, date) {
      return latest !== null && latest.number === number && latest.date === date;
    },
  };
}

// ---- retention ----

const RETENTION_CHOICES = [7, 30, 90, 365];

export function normaliseRetentionDays(value: unknown): RetentionDays {
  return typeof value === "number" && RETENTION_CHOICES.includes(value) ? (value as RetentionDays) : null;
}

export async function getRetention(): Promise<RetentionDays> {
  try {
    const answer = await invoke<{ days?: unknown }>("get_history_retention");
    return normaliseRetentionDays(answer?.days);
  } catch (error) {
    log.warn(`Failed to get history retention: ${errorText(error)}`);
    return null;
  }
}

export const previewRetention = (days: RetentionDays) =>
  invoke<number>("preview_history_retention", { days });

export async function setRetention(days: RetentionDays): Promise<{ days: RetentionDays; removed: number }> {
  const answer = await invoke<{ days?: unknown; removed?: unknown }>("set_history_retention", { days });
  const normalised = normaliseRetentionDays(answer?.days);
  const removed = toNumber(answer?.removed);
  cache = null;
  dispatch(HISTORY_RETENTION_CHANGED_EVENT, { days: normalised });
  if (removed > 0) dispatch(HISTORY_UPDATED_EVENT);
  return { days: normalised, removed };
}

/** The local midnight that begins the oldest kept day, or null when history is kept for ever. */
export function retentionCutoff(days: RetentionDays | number | null, now: number | Date = Date.now()): number | null {
  if (days === null) return null;
  const cutoff = new Date(typeof now === "number" ? now : now.getTime());
  cutoff.setHours(0, 0, 0, 0);
  cutoff.setDate(cutoff.getDate() - (Math.max(1, days) - 1));
  return cutoff.getTime();
}

export function filterByRetention<T extends { timestamp: number }>(
  records: readonly T[],
  days: RetentionDays | number | null,
  now: number | Date = Date.now(),
): T[] {
  const cutoff = retentionCutoff(days, now);
  return cutoff === null ? [...records] : records.filter((r) => r.timestamp >= cutoff);
}

export function isStricterRetention(current: RetentionDays | number | null, next: RetentionDays | number | null): boolean {
  if (next === null) return false;
  if (current === null) return true;
  return next < current;
}

// ---- audio history ----

export const getAudioStatus = () => invoke<HistoryAudioStatus>("get_audio_history_status");

export async function setAudioEnabled<T = unknown>(enabled: boolean): Promise<T> {
  const answer = await invoke<T>("set_audio_history_enabled", { enabled });
  dispatch(AUDIO_HISTORY_CHANGED_EVENT);
  return answer;
}

export async function fetchAudioTicket(): Promise<number | null> {
  try {
    const ticket = await invoke<number | null>("history_audio_ticket");
    return ticket ?? null;
  } catch {
    return null;
  }
}

export async function attachAudio(historyId: string, ticket: number | null | undefined): Promise<void> {
  if (ticket === null || ticket === undefined) return;
  try {
    const attached = await invoke<boolean>("attach_history_audio", { historyId, ticket });
    if (attached === true) dispatch(AUDIO_HISTORY_CHANGED_EVENT);
  } catch (error) {
    log.warn(`Failed to keep recording: ${errorText(error)}`);
  }
}

export async function listAudio(): Promise<HistoryAudioItem[]> {
  try {
    const answer = await invoke<HistoryAudioItem[]>("list_history_audio");
    return Array.isArray(answer) ? answer : [];
  } catch (error) {
    log.warn(`Failed to list recordings: ${errorText(error)}`);
    return [];
  }
}

/** The recording of a record as one WAV block (the native answer is a byte buffer or a list of bytes). */
export async function getAudio(historyId: string): Promise<Blob> {
  const answer = await invoke<unknown>("get_history_audio", { historyId });
  let bytes: Uint8Array<ArrayBuffer>;
  if (answer instanceof ArrayBuffer) bytes = new Uint8Array(answer);
  else if (ArrayBuffer.isView(answer)) bytes = new Uint8Array(answer.buffer.slice(answer.byteOffset, answer.byteOffset + answer.byteLength) as ArrayBuffer);
  else if (Array.isArray(answer)) bytes = Uint8Array.from(answer as number[]);
  else throw new Error("get_history_audio answered no audio");
  return new Blob([bytes], { type: "audio/wav" });
}

/** Asks where to save a recording; answers the path written, or null when the user cancelled. */
export async function exportAudio(historyId: string, defaultName: string): Promise<string | null> {
  const path = await saveFileDialog({ defaultPath: defaultName, filters: [{ name: "WAV", extensions: ["wav"] }] });
  if (!path) return null;
  await invoke("export_history_audio", { historyId, path });
  return path;
}

export async function retryAudio<T = unknown>(historyId: string, sceneId?: string): Promise<T> {
  const args: Record<string, unknown> = { historyId };
  if (sceneId !== undefined) args.sceneId = sceneId;
  const answer = await invoke<T>("retry_history_audio", args);
  dispatch(AUDIO_HISTORY_CHANGED_EVENT);
  return answer;
}

export async function deleteAudio(historyId: string): Promise<void> {
  await invoke("delete_history_audio", { historyId });
  dispatch(AUDIO_HISTORY_CHANGED_EVENT);
}

export async function clearAudio<T = unknown>(): Promise<T> {
  const answer = await invoke<T>("clear_audio_history");
  dispatch(AUDIO_HISTORY_CHANGED_EVENT);
  return answer;
}

export function indexAudioByHistoryId(items: readonly HistoryAudioItem[]): Map<string, HistoryAudioItem> {
  const map = new Map<string, HistoryAudioItem>();
  for (const item of items) map.set(item.historyId, item);
  return map;
}

const MIB = 1_048_576;

export function formatAudioSize(bytes: unknown): string {
  const n = typeof bytes === "number" ? bytes : Number.NaN;
  if (!Number.isFinite(n) || n <= 0) return "0 KB";
  if (n < MIB) return `${Math.max(1, Math.round(n / 1024))} KB`;
  return `${(n / MIB).toFixed(1)} MB`;
}

export function audioExportFileName(timestamp: number): string {
  const d = new Date(timestamp);
  const two = (v: number) => String(v).padStart(2, "0");
  return `pelzan-${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}-${two(d.getHours())}${two(d.getMinutes())}.wav`;
}
