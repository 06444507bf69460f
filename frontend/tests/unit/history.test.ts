import { beforeEach, describe, expect, it, vi } from "vitest";
import * as history from "../../src/main/services/history";
import { FakeNative } from "../support/fakeNative";

function record(i: number) {
  return { id: `r${i}`, timestamp: 1_700_000_000_000 + i, content: `c${i}`, duration: 3, wordCount: 2, junk: "x" };
}

beforeEach(() => {
  history.invalidateHistoryCache();
  vi.spyOn(console, "error").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
});

function events() {
  const seen: string[] = [];
  for (const name of [history.HISTORY_UPDATED_EVENT, history.HISTORY_RETENTION_CHANGED_EVENT, history.AUDIO_HISTORY_CHANGED_EVENT]) {
    window.addEventListener(name, (e) => seen.push(e instanceof CustomEvent ? `${name}:${JSON.stringify(e.detail)}` : name));
  }
  return seen;
}

describe("record cache", () => {
  it("does not cache a failed first load, so the next call asks again", async () => {
    const native = new FakeNative().install().on("log_from_frontend", null).fail("load_history", "db locked");
    expect(await history.loadHistory()).toEqual([]);
    native.on("load_history", [record(1)]);
    expect(await history.loadHistory()).toEqual([{ id: "r1", timestamp: 1_700_000_000_001, content: "c1", duration: 3, wordCount: 2 }]);
    await history.loadHistory();
    expect(native.callsOf("load_history")).toHaveLength(2);
  });

  it("puts an added record first and keeps at most 100", async () => {
    const native = new FakeNative().install();
    native.on("load_history", Array.from({ length: 100 }, (_, i) => record(i)));
    native.on("add_history_record", (args) => ({ ...args, id: "new" }));
    await history.loadHistory();
    const added = await history.addHistoryRecord({ content: "hi", duration: 2, wordCount: 1, timestamp: 5, rawContent: "hi" });
    expect(Object.keys(native.callsOf("add_history_record")[0].args)).toEqual(["content", "duration", "wordCount", "timestamp", "rawContent"]);
    const list = await history.loadHistory();
    expect(list).toHaveLength(100);
    expect(list[0]).toEqual(added);
    expect(list[99].id).toBe("r98");
    history.invalidateHistoryCache();
    await history.loadHistory();
    expect(native.callsOf("load_history")).toHaveLength(2);
  });

  it("clears the cache with clear_history and announces it; a failure changes nothing", async () => {
    const seen = events();
    const native = new FakeNative().install().on("load_history", [record(1)]).fail("clear_history", "busy");
    await history.loadHistory();
    await expect(history.clearHistory()).rejects.toBe("busy");
    expect(await history.loadHistory()).toHaveLength(1);
    native.on("clear_history", null);
    await history.clearHistory();
    expect(await history.loadHistory()).toEqual([]);
    expect(seen).toEqual([history.HISTORY_UPDATED_EVENT]);
  });
});

describe("retention", () => {
  it("computes the local midnight that begins the kept window", () => {
    const now = new Date(2026, 2, 10, 0, 30).getTime();
    expect(history.retentionCutoff(7, now)).toBe(new Date(2026, 2, 4).getTime());
    expect(history.retentionCutoff(1, now)).toBe(new Date(2026, 2, 10).getTime());
    expect(history.retentionCutoff(null, now)).toBeNull();
    const records = [{ timestamp: new Date(2026, 2, 3, 23, 59).getTime() }, { timestamp: new Date(2026, 2, 4).getTime() }];
    expect(history.filterByRetention(records, 7, now)).toEqual([records[1]]);
  });

  it("normalises days and compares strictness", () => {
    expect(history.normaliseRetentionDays(14)).toBeNull();
    expect(history.normaliseRetentionDays("30")).toBeNull();
    expect(history.normaliseRetentionDays(90)).toBe(90);
    expect(history.isStricterRetention(null, 365)).toBe(true);
    expect(history.isStricterRetention(30, null)).toBe(false);
    expect(history.isStricterRetention(30, 30)).toBe(false);
    expect(history.isStricterRetention(30, 7)).toBe(true);
  });

  it("announces a set retention, and history-updated only when records were removed", async () => {
    const seen = events();
    const native = new FakeNative().install();
    native.on("set_history_retention", (args) => ({ days: args.days, removed: args.days === 7 ? 4 : 0 }));
    expect(await history.setRetention(30)).toEqual({ days: 30, removed: 0 });
    expect(await history.setRetention(7)).toEqual({ days: 7, removed: 4 });
    await history.setRetention(null);
    expect(native.callsOf("set_history_retention").map((c) => c.args)).toEqual([{ days: 30 }, { days: 7 }, { days: null }]);
    expect(seen).toEqual([
      'history-retention-changed:{"days":30}',
      'history-retention-changed:{"days":7}',
      "history-updated",
      'history-retention-changed:{"days":null}',
    ]);
  });

  it("treats an unreadable retention as kept for ever", async () => {
    new FakeNative().install().fail("get_history_retention", "x");
    expect(await history.getRetention()).toBeNull();
  });
});

describe("day diary", () => {
  it("shares a running request per date and returns a stored diary with no records without generating", async () => {
    const native = new FakeNative().install();
    native.on("get_day_diary", (args) => (args.date === "2026-03-01" ? { summary: "", count: 0 } : { summary: "", count: 3 }));
    native.on("generate_day_diary", { summary: "made", count: 3 });
    const [a, b] = await Promise.all([
      history.loadOrGenerateDayDiary("2026-03-02", "en"),
      history.loadOrGenerateDayDiary("2026-03-02", "zh"),
    ]);
    expect(a).toBe(b);
    expect(native.callsOf("get_day_diary")).toHaveLength(1);
    expect(native.callsOf("generate_day_diary")[0].args).toEqual({ date: "2026-03-02", lang: "en" });
    expect(await history.loadOrGenerateDayDiary("2026-03-01", "en")).toEqual({ summary: "", count: 0 });
    expect(native.callsOf("generate_day_diary")).toHaveLength(1);
  });

  it.each([
    [" DIARY_CHANGED ", { key: "home.diary.errorChanged" }],
    ["DIARY_BAD_DATE", { key: "home.diary.errorGeneric" }],
    [new Error("DIARY_NO_RECORDS"), { key: "home.diary.errorNoRecords" }],
    ["undefined", { key: "home.diary.errorGeneric" }],
    ["", { key: "home.diary.errorGeneric" }],
    ["network down", { key: "home.diary.errorGeneric", detail: "network down" }],
  ])("maps the error %j to %j", (error, expected) => {
    expect(history.diaryErrorMessage(error)).toEqual(expected);
  });

  it("cuts a summary at a late sentence end, else with an ellipsis", () => {
    const atHundred = `${"字".repeat(99)}。${"尾".repeat(100)}`;
    expect(history.truncateDiarySummary(atHundred, 140)).toBe(`${"字".repeat(99)}。`);
    const atSixty = `${"字".repeat(59)}。${"尾".repeat(140)}`;
    const cut = history.truncateDiarySummary(atSixty, 140);
    expect(Array.from(cut)).toHaveLength(140);
    expect(cut.endsWith("…")).toBe(true);
    expect(history.truncateDiarySummary("  short  ", 140)).toBe("short");
    expect(history.truncateDiarySummary("abc", 0)).toBe("");
    const family = "👨‍👩‍👧";
    expect(history.truncateDiarySummary(family.repeat(3), 3)).toBe(family.repeat(3));
    expect(history.truncateDiarySummary(family.repeat(3), 2)).toBe(`${family}…`);
  });

  it("steps through dates by key", () => {
    const dates = ["a", "b", "c"];
    expect(history.stepDateByKey(dates, null, "ArrowRight")).toBe("c");
    expect(history.stepDateByKey(dates, "c", "ArrowDown")).toBe("c");
    expect(history.stepDateByKey(dates, null, "ArrowLeft")).toBe("a");
    expect(history.stepDateByKey(dates, "b", "ArrowUp")).toBe("a");
    expect(history.stepDateByKey(dates, "a", "End")).toBe("c");
    expect(history.stepDateByKey(dates, "a", "Enter")).toBeNull();
    expect(history.stepDateByKey([], "a", "Home")).toBeNull();
  });

  it("applies only the latest diary request", () => {
    const token = history.createDiaryRequestToken();
    const first = token.begin("2026-03-01");
    const second = token.begin("2026-03-02");
    expect(token.isCurrent(first, "2026-03-01")).toBe(false);
    expect(token.isCurrent(second, "2026-03-02")).toBe(true);
    token.reset();
    expect(token.isCurrent(second, "2026-03-02")).toBe(false);
  });
});

describe("audio history", () => {
  it("formats sizes and export file names", () => {
    expect(history.formatAudioSize(1536)).toBe("2 KB");
    expect(history.formatAudioSize(1)).toBe("1 KB");
    expect(history.formatAudioSize(1_048_576)).toBe("1.0 MB");
    expect(history.formatAudioSize(-5)).toBe("0 KB");
    expect(history.formatAudioSize(Number.NaN)).toBe("0 KB");
    expect(history.audioExportFileName(new Date(2026, 2, 5, 9, 14).getTime())).toBe("pelzan-2026-03-05-0914.wav");
  });

  it("invokes nothing for a cancelled export or a missing ticket", async () => {
    const native = new FakeNative().install().on("plugin:dialog|save", null);
    expect(await history.exportAudio("h1", "pelzan-x.wav")).toBeNull();
    await history.attachAudio("h1", null);
    expect(native.calls).toEqual([
      { cmd: "plugin:dialog|save", args: { options: { defaultPath: "pelzan-x.wav", filters: [{ name: "WAV", extensions: ["wav"] }] } } },
    ]);
  });

  it("exports to the chosen path and announces kept recordings", async () => {
    const seen = events();
    const native = new FakeNative().install().on("plugin:dialog|save", "/tmp/a.wav").on("export_history_audio", null);
    native.on("attach_history_audio", true).on("log_from_frontend", null);
    expect(await history.exportAudio("h1", "a.wav")).toBe("/tmp/a.wav");
    await history.attachAudio("h1", 7);
    native.fail("attach_history_audio", "no ticket");
    await expect(history.attachAudio("h1", 8)).resolves.toBeUndefined();
    expect(native.callsOf("export_history_audio")[0].args).toEqual({ historyId: "h1", path: "/tmp/a.wav" });
    expect(native.callsOf("attach_history_audio")[0].args).toEqual({ historyId: "h1", ticket: 7 });
    expect(seen).toEqual([history.AUDIO_HISTORY_CHANGED_EVENT]);
  });

  it("turns either byte form of a recording into one WAV block", async () => {
    const native = new FakeNative().install().on("get_history_audio", [82, 73, 70, 70]);
    const fromList = await history.getAudio("h1");
    native.on("get_history_audio", new Uint8Array([82, 73]).buffer);
    const fromBuffer = await history.getAudio("h1");
    expect(fromList.type).toBe("audio/wav");
    expect(new Uint8Array(await fromList.arrayBuffer())).toEqual(new Uint8Array([82, 73, 70, 70]));
    expect(fromBuffer.size).toBe(2);
  });

  it("falls back quietly for the read-only lists", async () => {
    new FakeNative().install().fail("list_history_audio", "x").fail("get_full_stats", "x").fail("get_daily_activity", "x").fail("history_audio_ticket", "x");
    expect(await history.listAudio()).toEqual([]);
    expect(await history.getDailyActivity()).toEqual([]);
    expect(await history.getFullStats()).toEqual({ totalDuration: 0, totalWords: 0, totalCount: 0, todayCount: 0, activeDays: 0 });
    expect(await history.fetchAudioTicket()).toBeNull();
  });
});
