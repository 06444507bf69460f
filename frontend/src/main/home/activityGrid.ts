/**
 * The home page's activity grid: 24 weeks of seven days, Monday first, ending with the current
 * week; per day its dictation count, a level from 0 to 4 and whether it lies in the future; the
 * streak, the month labels over the columns and the weekday labels beside the rows.
 */

export const GRID_WEEKS = 24;
/** Days of activity the home page asks for: the grid and one week more. */
export const ACTIVITY_DAYS = GRID_WEEKS * 7 + 7;

export interface DayActivity {
  date: string;
  count: number;
}

export interface GridCell {
  date: string;
  count: number;
  level: 0 | 1 | 2 | 3 | 4;
  future: boolean;
}

export interface ActivityGrid {
  /** GRID_WEEKS columns of seven cells, Monday first. */
  weeks: GridCell[][];
  activeDays: number;
  streak: number;
  /** Dates with dictations, not in the future, in grid order. */
  activeDates: string[];
  /** One label per column, mostly empty. */
  monthLabels: string[];
  startDateLabel: string;
  todayDateLabel: string;
}

const MONTHS_EN = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];
const WEEKDAYS_EN = ["Mon", "", "Wed", "", "Fri", "", "Sun"];
const WEEKDAYS_ZH = ["一", "", "三", "", "五", "", "日"];

const isChinese = (language: string) => language.toLowerCase().startsWith("zh");
const pad = (n: number) => String(n).padStart(2, "0");

/** The local "YYYY-MM-DD" of a date. */
export function dateKey(date: Date): string {
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}`;
}

/** The local midnight of a "YYYY-MM-DD" text, or null when it is not one. */
export function parseDateKey(text: string): Date | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text);
  if (!m) return null;
  const date = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]));
  return dateKey(date) === text ? date : null;
}

function addDays(date: Date, days: number): Date {
  return new Date(date.getFullYear(), date.getMonth(), date.getDate() + days);
}

const shortLabel = (date: Date) => `${pad(date.getMonth() + 1)}/${pad(date.getDate())}`;

export function monthLabel(month: number, language: string): string {
  return isChinese(language) ? `${month + 1}月` : MONTHS_EN[month];
}

/** The labels of the seven rows: Monday, Wednesday, Friday and Sunday; the others blank. */
export function weekdayLabels(language: string): string[] {
  return isChinese(language) ? WEEKDAYS_ZH : WEEKDAYS_EN;
}

/** Levels 1 … 4 by the share of the busiest day; 0 without dictations. */
export function activityLevel(count: number, maxCount: number): GridCell["level"] {
  if (count <= 0 || maxCount <= 0) return 0;
  return Math.min(4, Math.max(1, Math.ceil((count / maxCount) * 4))) as GridCell["level"];
}

function countsByDate(activity: readonly DayActivity[]): Map<string, number> {
  const counts = new Map<string, number>();
  for (const entry of activity) {
    if (typeof entry?.date !== "string") continue;
    const count = Number(entry.count);
    if (!Number.isFinite(count) || count <= 0) continue;
    counts.set(entry.date, (counts.get(entry.date) ?? 0) + count);
  }
  return counts;
}

/** Consecutive days with dictations back from today, or from yesterday when today has none. */
export function activityStreak(counts: ReadonlyMap<string, number>, today: Date): number {
  let day = (counts.get(dateKey(today)) ?? 0) > 0 ? today : addDays(today, -1);
  let streak = 0;
  while ((counts.get(dateKey(day)) ?? 0) > 0) {
    streak++;
    day = addDays(day, -1);
  }
  return streak;
}

export function buildActivityGrid(activity: readonly DayActivity[], now: Date, language: string): ActivityGrid {
  const today = new Date(now.getFullYear(), now.getMonth(), now.getDate());
  const weekday = (today.getDay() + 6) % 7;
  const first = addDays(today, -weekday - (GRID_WEEKS - 1) * 7);
  const counts = countsByDate(activity);
  let maxCount = 0;
  for (const count of counts.values()) maxCount = Math.max(maxCount, count);

  const weeks: GridCell[][] = [];
  const activeDates: string[] = [];
  const monthLabels: string[] = [];
  let lastMonth: string | null = null;
  let lastLabelled = -Infinity;
  for (let w = 0; w < GRID_WEEKS; w++) {
    const days: Date[] = [];
    const column: GridCell[] = [];
    for (let d = 0; d < 7; d++) {
      const date = addDays(first, w * 7 + d);
      const key = dateKey(date);
      const count = counts.get(key) ?? 0;
      const future = date.getTime() > today.getTime();
      days.push(date);
      column.push({ date: key, count, level: activityLevel(count, maxCount), future });
      if (count > 0 && !future) activeDates.push(key);
    }
    weeks.push(column);
    const present = days.filter((day) => day.getTime() <= today.getTime());
    const marker = present.find((day) => day.getDate() === 1) ?? present[0] ?? days[0];
    const month = `${marker.getFullYear()}-${marker.getMonth()}`;
    let label = "";
    if (month !== lastMonth && w - lastLabelled >= 2) {
      label = monthLabel(marker.getMonth(), language);
      lastLabelled = w;
    }
    lastMonth = month;
    monthLabels.push(label);
  }

  return {
    weeks,
    activeDays: activeDates.length,
    streak: activityStreak(counts, today),
    activeDates,
    monthLabels,
    startDateLabel: shortLabel(first),
    todayDateLabel: shortLabel(today),
  };
}
