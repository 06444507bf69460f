/**
 * The history view's pure rules: filtering by retention, range and search, day groups with their
 * totals, the row's time and length texts, the text export and the character difference of a
 * raw recognition against its polished text.
 */
import { retentionCutoff, type HistoryRecord, type RetentionDays } from "../../services/history";
import { formatDateTime } from "../../../i18n/format";

export type HistoryRange = "all" | "today" | "7d" | "30d";
export type Density = 1 | 2;

export const PAGE_SIZE = 50;
export const DENSITY_KEY = "pelzan_history_density";

const RANGE_DAYS: Record<Exclude<HistoryRange, "all">, number> = { today: 1, "7d": 7, "30d": 30 };

const two = (n: number) => String(n).padStart(2, "0");

/** The local calendar day of a timestamp, as YYYY-MM-DD. */
export function localDayKey(timestamp: number): string {
  const d = new Date(timestamp);
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}`;
}

/** Hours and minutes of the local time, 24-hour. */
export function formatClock(timestamp: number): string {
  const d = new Date(timestamp);
  return `${two(d.getHours())}:${two(d.getMinutes())}`;
}

/** A duration in whole seconds as minutes:seconds. */
export function formatDuration(seconds: number): string {
  const s = Math.max(0, Math.trunc(Number.isFinite(seconds) ? seconds : 0));
  return `${Math.floor(s / 60)}:${two(s % 60)}`;
}

/** The records kept by the retention setting. */
export function keptRecords(records: readonly HistoryRecord[], retention: RetentionDays, now: number): HistoryRecord[] {
  const cutoff = retentionCutoff(retention, now);
  return cutoff === null ? [...records] : records.filter((r) => r.timestamp >= cutoff);
}

/** The kept records in the chosen range that match the search (content or raw recognition). */
export function filterRecords(kept: readonly HistoryRecord[], range: HistoryRange, query: string, now: number): HistoryRecord[] {
  const from = range === "all" ? null : retentionCutoff(RANGE_DAYS[range], now);
  const q = query.trim().toLowerCase();
  return kept.filter((r) => {
    if (from !== null && r.timestamp < from) return false;
    if (q === "") return true;
    return r.content.toLowerCase().includes(q) || (r.rawContent !== undefined && r.rawContent.toLowerCase().includes(q));
  });
}

export function wordTotal(records: readonly HistoryRecord[]): number {
  return records.reduce((sum, r) => sum + (Number.isFinite(r.wordCount) ? r.wordCount : 0), 0);
}

export interface DayTotals {
  count: number;
  words: number;
}

/** Count and word sum of every day of the filtered list. */
export function dayTotals(filtered: readonly HistoryRecord[]): Map<string, DayTotals> {
  const totals = new Map<string, DayTotals>();
  for (const r of filtered) {
    const key = localDayKey(r.timestamp);
    const t = totals.get(key) ?? { count: 0, words: 0 };
    t.count += 1;
    t.words += Number.isFinite(r.wordCount) ? r.wordCount : 0;
    totals.set(key, t);
  }
  return totals;
}

export interface DayGroup {
  day: string;
  records: HistoryRecord[];
}

/** The rendered records grouped by day, in the order of each day's first appearance. */
export function groupByDay(rendered: readonly HistoryRecord[]): DayGroup[] {
  const groups: DayGroup[] = [];
  const byDay = new Map<string, DayGroup>();
  for (const r of rendered) {
    const day = localDayKey(r.timestamp);
    let group = byDay.get(day);
    if (!group) {
      group = { day, records: [] };
      byDay.set(day, group);
      groups.push(group);
    }
    group.records.push(r);
  }
  return groups;
}

/** "today", "yesterday" or null for an older day. */
export function relativeDay(day: string, now: number): "today" | "yesterday" | null {
  if (day === localDayKey(now)) return "today";
  const y = new Date(now);
  y.setDate(y.getDate() - 1);
  return day === localDayKey(y.getTime()) ? "yesterday" : null;
}

/** The date of a day key in the interface language, short month name and day number. */
export function formatDayHeading(day: string, language: string): string {
  const [y, m, d] = day.split("-").map(Number);
  return formatDateTime(new Date(y, m - 1, d), { month: "short", day: "numeric" }, language);
}

/** The text export: one block per record, newest first, separated by an empty line. */
export function historyExportText(filtered: readonly HistoryRecord[]): string {
  const blocks = [...filtered]
    .sort((a, b) => b.timestamp - a.timestamp)
    .map((r) => `[${localDayKey(r.timestamp)} ${formatClock(r.timestamp)}]\n${r.content}`);
  return `${blocks.join("\n\n")}\n`;
}

export function historyExportFileName(now: number): string {
  return `pelzan-history-${localDayKey(now)}.txt`;
}

export function readDensity(storage: Storage | null | undefined): Density {
  try {
    return storage?.getItem(DENSITY_KEY) === "2" ? 2 : 1;
  } catch {
    return 1;
  }
}

export function writeDensity(storage: Storage | null | undefined, density: Density): void {
  try {
    storage?.setItem(DENSITY_KEY, String(density));
  } catch {
    // The choice then lasts only for this visit.
  }
}

// ---- character difference ----

export type DiffKind = "same" | "removed" | "added";

export interface DiffPiece {
  kind: DiffKind;
  text: string;
}

const LOOKAHEAD = 4;

/** The character difference of the raw text against the polished text. */
export function characterDiff(raw: string, polished: string): DiffPiece[] {
  const a = Array.from(raw);
  const b = Array.from(polished);
  const pieces: DiffPiece[] = [];
  const emit = (kind: DiffKind, chars: string[]) => {
    if (chars.length === 0) return;
    const last = pieces.at(-1);
    if (last && last.kind === kind) last.text += chars.join("");
    else pieces.push({ kind, text: chars.join("") });
  };
  let l = 0;
  let i = 0;
  while (l < a.length || i < b.length) {
    if (l >= a.length) {
      emit("added", b.slice(i));
      break;
    }
    if (i >= b.length) {
      emit("removed", a.slice(l));
      break;
    }
    if (a[l] === b[i]) {
      emit("same", [a[l]]);
      l++;
      i++;
      continue;
    }
    let d = -1;
    for (let m = l + 1; m <= l + LOOKAHEAD && m < a.length; m++) {
      if (a[m] === b[i]) {
        d = m;
        break;
      }
    }
    let u = -1;
    for (let m = i + 1; m <= i + LOOKAHEAD && m < b.length; m++) {
      if (b[m] === a[l]) {
        u = m;
        break;
      }
    }
    if (d >= 0 && (u < 0 || d - l <= u - i)) {
      emit("removed", a.slice(l, d));
      l = d;
    } else if (u >= 0) {
      emit("added", b.slice(i, u));
      i = u;
    } else {
      emit("removed", [a[l]]);
      emit("added", [b[i]]);
      l++;
      i++;
    }
  }
  return pieces;
}
