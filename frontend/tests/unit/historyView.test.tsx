import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { i18n } from "../../src/i18n";
import { ToastProvider } from "../../src/main/components";
import type { HistoryRecord } from "../../src/main/services/history";
import { HistoryView } from "../../src/main/views/HistoryView";
import { characterDiff, historyExportText } from "../../src/main/views/history/historyModel";
import { FakeNative } from "../support/fakeNative";
import { stubProperty } from "../support/stubs";
import { advance, setReducedMotion, useFakeClock } from "./timers";

// A fixed local time: Sunday 15 March 2026, 15:00.
const NOW = new Date(2026, 2, 15, 15, 0, 0).getTime();
const at = (daysAgo: number, h: number, m = 0) => {
  const d = new Date(NOW);
  d.setDate(d.getDate() - daysAgo);
  d.setHours(h, m, 0, 0);
  return d.getTime();
};
const rec = (id: string, timestamp: number, content: string, extra: Partial<HistoryRecord> = {}): HistoryRecord => ({
  id,
  timestamp,
  content,
  duration: 65,
  wordCount: 3,
  ...extra,
});

function nativeSide({ retention = null as number | null, audio = [] as unknown[] } = {}) {
  const native = new FakeNative().install();
  native
    .on("log_from_frontend", null)
    .on("get_history_retention", { days: retention })
    .on("list_history_audio", audio);
  return native;
}

async function settle(ms = 0): Promise<void> {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

interface Handlers {
  onClear?: () => Promise<void>;
  onDelete?: (id: string) => Promise<void>;
  onDictionaryUpdated?: (d: unknown) => void;
}

async function open(records: HistoryRecord[], handlers: Handlers = {}) {
  const props = {
    onClear: handlers.onClear ?? vi.fn(async () => {}),
    onDelete: handlers.onDelete ?? vi.fn(async () => {}),
    onDictionaryUpdated: handlers.onDictionaryUpdated ?? vi.fn(),
  };
  const view = render(
    <ToastProvider>
      <HistoryView records={records} {...props} />
    </ToastProvider>,
  );
  await settle();
  return { view, props, rerender: (next: HistoryRecord[]) => view.rerender(<ToastProvider><HistoryView records={next} {...props} /></ToastProvider>) };
}

const rowIds = () => [...document.querySelectorAll(".pz-history-row")].map((r) => r.getAttribute("data-id"));
const dayHeads = () => [...document.querySelectorAll(".pz-history-day-head")].map((h) => h.textContent);

beforeEach(async () => {
  for (const level of ["info", "debug", "warn", "error"] as const) vi.spyOn(console, level).mockImplementation(() => {});
  useFakeClock();
  vi.setSystemTime(NOW);
  setReducedMotion(true);
  await i18n.changeLanguage("en");
});

afterEach(() => {
  vi.unstubAllGlobals();
});

describe("history model", () => {
  it.each([
    ["abcdef", "abXdef", [["same", "ab"], ["removed", "c"], ["added", "X"], ["same", "def"]]],
    ["abc", "abXYc", [["same", "ab"], ["added", "XY"], ["same", "c"]]],
    ["abXYc", "abc", [["same", "ab"], ["removed", "XY"], ["same", "c"]]],
    // b[0] is found one ahead in a and a[0] one ahead in b: the removal wins the tie.
    ["xy", "yx", [["removed", "x"], ["same", "y"], ["added", "x"]]],
    ["", "new", [["added", "new"]]],
    ["old", "", [["removed", "old"]]],
    // Nothing matches within four characters: one removed and one added character at a time.
    ["abh", "zzh", [["removed", "a"], ["added", "z"], ["removed", "b"], ["added", "z"], ["same", "h"]]],
    // A match five characters ahead is beyond the look-ahead.
    ["abcdeXf", "Xf", [["removed", "a"], ["added", "X"], ["removed", "b"], ["added", "f"], ["removed", "cdeXf"]]],
    ["abcdXf", "Xf", [["removed", "abcd"], ["same", "Xf"]]],
  ])("diffs %j against %j", (raw, polished, pieces) => {
    expect(characterDiff(raw, polished).map((p) => [p.kind, p.text])).toEqual(pieces);
  });

  it("exports blocks newest first with a final line break", () => {
    const text = historyExportText([rec("a", at(1, 9, 5), "first"), rec("b", at(0, 8), "second\nline"), rec("c", at(40, 23, 59), "old")]);
    expect(text).toBe("[2026-03-15 08:00]\nsecond\nline\n\n[2026-03-14 09:05]\nfirst\n\n[2026-02-03 23:59]\nold\n");
  });
});

describe("history view: filters and groups", () => {
  it("keeps what the retention keeps whatever the range, groups by local day and searches the raw text", async () => {
    nativeSide({ retention: 7 });
    const records = [
      rec("midnight", at(0, 0, 0), "just after midnight"),
      rec("edge", at(6, 0, 0), "six days ago at midnight"),
      rec("gone", at(6, 0, 0) - 60_000, "a minute too old"),
      rec("raw", at(1, 12), "polished text", { rawContent: "spoken ABC" }),
    ];
    await open(records);
    expect(rowIds()).toEqual(["midnight", "edge", "raw"]);
    expect(screen.getByText("Kept for 7 days")).toBeInTheDocument();
    expect(dayHeads()[0]).toBe("Today1 items · 3 words");
    fireEvent.click(screen.getByRole("button", { name: "30 days" }));
    expect(rowIds()).toEqual(["midnight", "edge", "raw"]);
    fireEvent.click(screen.getByRole("button", { name: "Today" }));
    expect(rowIds()).toEqual(["midnight"]);
    fireEvent.click(screen.getByRole("button", { name: "All" }));
    fireEvent.change(screen.getByRole("searchbox"), { target: { value: " abc " } });
    expect(rowIds()).toEqual(["raw"]);
    expect(dayHeads()).toEqual(["Yesterday1 items · 3 words"]);
  });

  it("follows a retention change and falls back to keeping everything when it cannot be read", async () => {
    const native = nativeSide();
    native.fail("get_history_retention", "store closed");
    await open([rec("new", at(0, 9), "new"), rec("old", at(100, 9), "old")]);
    expect(rowIds()).toEqual(["new", "old"]);
    act(() => {
      window.dispatchEvent(new CustomEvent("history-retention-changed", { detail: { days: 30 } }));
    });
    expect(rowIds()).toEqual(["new"]);
  });

  it("renders 50 of 80, reveals the rest, and starts again at 50 on a new query", async () => {
    nativeSide();
    const records = Array.from({ length: 80 }, (_, i) => rec(`r${i}`, NOW - i * 3_600_000, `note ${i}`, { wordCount: 2 }));
    await open(records);
    expect(rowIds()).toHaveLength(50);
    expect(screen.getByText("80 records · 160 words")).toBeInTheDocument();
    // Day totals cover the whole day, rendered or not.
    const lastDay = [...document.querySelectorAll(".pz-history-day")].at(-1)!;
    expect(lastDay.querySelectorAll(".pz-history-row").length).toBeLessThan(Number(/(\d+) items/.exec(lastDay.textContent!)![1]));
    fireEvent.click(screen.getByRole("button", { name: "Load 30 more" }));
    expect(rowIds()).toHaveLength(80);
    expect(screen.getByText("All 80 records shown")).toBeInTheDocument();
    fireEvent.change(screen.getByRole("searchbox"), { target: { value: "note" } });
    expect(rowIds()).toHaveLength(50);
  });

  it("shows the empty states and resets the filters", async () => {
    nativeSide();
    const { rerender } = await open([]);
    expect(screen.getByText("No history yet")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Export" })).toBeDisabled();
    expect(screen.getByRole("button", { name: "Clear" })).toBeDisabled();
    rerender([rec("a", at(3, 9), "hello")]);
    fireEvent.click(screen.getByRole("button", { name: "Today" }));
    expect(screen.getByText("Nothing matches these filters.")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "Reset filters" }));
    expect(rowIds()).toEqual(["a"]);
  });

  it("reads and writes the density", async () => {
    nativeSide();
    localStorage.setItem("pelzan_history_density", "2");
    await open([rec("a", at(0, 9), "hello")]);
    expect(document.querySelector(".pz-history-content")).toHaveAttribute("data-clamp", "2");
    fireEvent.click(screen.getByRole("button", { name: "Compact" }));
    expect(localStorage.getItem("pelzan_history_density")).toBe("1");
    expect(document.querySelector(".pz-history-content")).toHaveAttribute("data-clamp", "1");
  });
});

describe("history view: rows", () => {
  it("shows time and meta, folds by click unless text is selected, and buttons do not fold", async () => {
    nativeSide();
    await open([rec("a", at(0, 7, 5), "hello\nworld", { duration: 125, wordCount: 0 })]);
    const row = document.querySelector(".pz-history-row") as HTMLElement;
    expect(row.querySelector("time")?.textContent).toBe("07:05");
    expect(row.querySelector(".pz-history-meta")?.textContent).toBe("0 words · 2:05");
    fireEvent.click(row);
    expect(row).toHaveAttribute("data-expanded", "true");
    const selection = vi.spyOn(window, "getSelection").mockReturnValue({ toString: () => "hello" } as Selection);
    fireEvent.click(row);
    expect(row).toHaveAttribute("data-expanded", "true");
    selection.mockRestore();
    fireEvent.click(within(row).getByRole("button", { name: "Delete" }));
    expect(row).toHaveAttribute("data-expanded", "true");
    expect(screen.getByRole("alertdialog", { name: "Confirm delete?" })).toBeInTheDocument();
  });

  it("copies with a copied state for 1600 ms", async () => {
    nativeSide();
    const writeText = vi.fn(async () => {});
    vi.stubGlobal("navigator", { ...navigator, clipboard: { writeText } });
    await open([rec("a", at(0, 9), "copy me")]);
    fireEvent.click(screen.getByRole("button", { name: "Copy" }));
    await settle();
    expect(writeText).toHaveBeenCalledWith("copy me");
    expect(screen.getByRole("button", { name: "Copied" })).toBeInTheDocument();
    advance(1599);
    expect(screen.getByRole("button", { name: "Copied" })).toBeInTheDocument();
    advance(1);
    expect(screen.getByRole("button", { name: "Copy" })).toBeInTheDocument();
  });

  it("deletes after the confirmation without waiting", async () => {
    nativeSide();
    const onDelete = vi.fn(() => new Promise<void>(() => {}));
    await open([rec("a", at(0, 9), "x")], { onDelete });
    fireEvent.click(screen.getByRole("button", { name: "Delete" }));
    fireEvent.click(within(screen.getByRole("alertdialog")).getByRole("button", { name: "Delete" }));
    expect(onDelete).toHaveBeenCalledWith("a");
    expect(screen.queryByRole("alertdialog")).toBeNull();
  });

  it("compares the raw text with the polished one", async () => {
    nativeSide();
    await open([rec("a", at(0, 9), "abXdef", { rawContent: "abcdef" }), rec("b", at(0, 8), "no raw")]);
    expect(document.querySelectorAll('[aria-label="View Original"]')).toHaveLength(1);
    fireEvent.click(screen.getByRole("button", { name: "View Original" }));
    const dialog = screen.getByRole("dialog", { name: "Compare with Original" });
    expect(within(dialog).getByTestId("history-diff").innerHTML).toBe("<span>ab</span><del>c</del><ins>X</ins><span>def</span>");
    expect(within(dialog).getByRole("region", { name: "Original" }).textContent).toContain("abcdef");
  });
});

describe("history view: header actions", () => {
  it("exports the filtered records as a text file named after today", async () => {
    nativeSide();
    const blobs: Blob[] = [];
    const names: string[] = [];
    stubProperty(URL, "createObjectURL", { value: (b: Blob) => (blobs.push(b), "blob:x") });
    stubProperty(URL, "revokeObjectURL", { value: () => {} });
    const click = vi.spyOn(HTMLAnchorElement.prototype, "click").mockImplementation(function (this: HTMLAnchorElement) {
      names.push(this.download);
    });
    await open([rec("b", at(0, 8), "two"), rec("a", at(0, 9, 30), "one"), rec("c", at(1, 22), "three")]);
    fireEvent.click(screen.getByRole("button", { name: "Export" }));
    expect(names).toEqual(["pelzan-history-2026-03-15.txt"]);
    expect(blobs[0].type).toBe("text/plain;charset=utf-8");
    expect(await blobs[0].text()).toBe("[2026-03-15 09:30]\none\n\n[2026-03-15 08:00]\ntwo\n\n[2026-03-14 22:00]\nthree\n");
    expect(screen.getByText("Exported 3 records")).toBeInTheDocument();
    click.mockRestore();
  });

  it("clears after the confirmation, ignoring cancel while busy, and reports a failure", async () => {
    nativeSide();
    let finish!: (ok: boolean) => void;
    const onClear = vi.fn(() => new Promise<void>((resolve, reject) => (finish = (ok) => (ok ? resolve() : reject(new Error("locked"))))));
    await open([rec("a", at(0, 9), "x")], { onClear });
    fireEvent.click(screen.getByRole("button", { name: "Clear" }));
    const dialog = screen.getByRole("alertdialog", { name: "Confirm clear?" });
    fireEvent.click(within(dialog).getByRole("button", { name: "Confirm Clear" }));
    fireEvent.keyDown(document, { key: "Escape" });
    fireEvent.click(document.querySelector(".pz-modal-layer")!);
    expect(screen.getByRole("alertdialog")).toBeInTheDocument();
    await act(async () => finish(false));
    expect(screen.getByText("Could not clear history. Try again.")).toBeInTheDocument();
    expect(screen.getByRole("alertdialog")).toBeInTheDocument();
    fireEvent.click(within(screen.getByRole("alertdialog")).getByRole("button", { name: "Confirm Clear" }));
    await act(async () => finish(true));
    expect(screen.queryByRole("alertdialog")).toBeNull();
  });
});

describe("history view: add word", () => {
  it("merges a term into an existing entry ignoring case and saves the whole record", async () => {
    const native = nativeSide();
    native
      .on("get_user_dictionary", { enabled: true, entries: [{ word: "pelzan", aliases: ["p"] }, { word: "Other" }], threshold: 0.2, rawText: "" })
      .on("save_user_dictionary", null);
    const onDictionaryUpdated = vi.fn();
    await open([rec("a", at(0, 9), "hello")], { onDictionaryUpdated });
    fireEvent.click(screen.getByRole("button", { name: "Add word" }));
    const dialog = screen.getByRole("dialog", { name: "Add to personal dictionary" });
    const [term, aliases] = within(dialog).getAllByRole("textbox") as HTMLInputElement[];
    expect(term.value).toBe("");
    expect(within(dialog).getByRole("button", { name: "Confirm" })).toBeDisabled();
    fireEvent.change(term, { target: { value: " Pelzan " } });
    fireEvent.change(aliases, { target: { value: "pel zan, PELZAN，、p" } });
    fireEvent.submit(term.closest("form")!);
    await settle();
    const saved = native.callsOf("save_user_dictionary")[0].args.dictionary as Record<string, unknown>;
    expect(Object.keys(saved)).toEqual(["enabled", "entries", "threshold", "rawText"]);
    expect(saved).toEqual({
      enabled: true,
      entries: [{ word: "pelzan", aliases: ["p", "pel zan"] }, { word: "Other" }],
      threshold: 0.2,
      rawText: "pelzan (p, pel zan)\nOther",
    });
    expect(onDictionaryUpdated).toHaveBeenCalledWith(saved);
    expect(screen.getByText("Added “Pelzan” to dictionary")).toBeInTheDocument();
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("prefills the selection of 1 to 40 characters, and keeps the dialog open on a failure", async () => {
    const native = nativeSide();
    native.on("get_user_dictionary", { entries: [] }).fail("save_user_dictionary", "disk full");
    await open([rec("a", at(0, 9), "hello")]);
    const selection = vi.spyOn(window, "getSelection").mockReturnValue({ toString: () => "x".repeat(41) } as Selection);
    fireEvent.click(screen.getByRole("button", { name: "Add word" }));
    expect((screen.getAllByRole("textbox")[0] as HTMLInputElement).value).toBe("");
    fireEvent.click(within(screen.getByRole("dialog")).getByRole("button", { name: "Cancel" }));
    selection.mockReturnValue({ toString: () => ` ${"y".repeat(40)} ` } as Selection);
    fireEvent.click(screen.getByRole("button", { name: "Add word" }));
    const term = screen.getAllByRole("textbox")[0] as HTMLInputElement;
    expect(term.value).toBe("y".repeat(40));
    selection.mockRestore();
    fireEvent.submit(term.closest("form")!);
    await settle();
    expect(native.callsOf("save_user_dictionary")[0].args.dictionary).toMatchObject({ threshold: 0.13, enabled: true });
    expect(screen.getByText("Couldn’t save the dictionary")).toBeInTheDocument();
    expect(screen.getByRole("dialog", { name: "Add to personal dictionary" })).toBeInTheDocument();
  });
});

describe("history view: recordings", () => {
  const withAudio = [{ historyId: "a", durationMs: 1200, retryText: "again text" }];

  it("shows the controls only for kept recordings and reloads them on the audio events", async () => {
    const native = nativeSide({ audio: withAudio });
    const { view } = await open([rec("a", at(0, 9), "with audio"), rec("b", at(0, 8), "without")]);
    expect(document.querySelectorAll('[aria-label="Play recording"]')).toHaveLength(1);
    expect(screen.getByText("New transcription")).toBeInTheDocument();
    expect(screen.getByText("again text")).toBeInTheDocument();
    const before = native.callsOf("list_history_audio").length;
    act(() => {
      window.dispatchEvent(new Event("audio-history-changed"));
      window.dispatchEvent(new Event("history-updated"));
    });
    await settle();
    expect(native.callsOf("list_history_audio").length).toBe(before + 2);
    view.unmount();
    act(() => {
      window.dispatchEvent(new Event("audio-history-changed"));
    });
    await settle();
    expect(native.callsOf("list_history_audio").length).toBe(before + 2);
  });

  it("recognises again with a toast, and says nothing when the WAV save dialog is cancelled", async () => {
    const native = nativeSide({ audio: withAudio });
    const retry = native.deferred("retry_history_audio");
    native.on("plugin:dialog|save", null);
    await open([rec("a", at(0, 9), "with audio")]);
    fireEvent.click(screen.getByRole("button", { name: "Recognize again" }));
    await settle();
    expect(screen.getByRole("button", { name: "Recognizing…" })).toBeDisabled();
    expect(retry.pendingArgs).toEqual([{ historyId: "a" }]);
    retry.resolve({ text: "new" });
    await settle();
    expect(screen.getByText("Recognized again")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "Export recording" }));
    await settle();
    expect(native.callsOf("plugin:dialog|save")[0].args).toEqual({
      options: { defaultPath: "pelzan-2026-03-15-0900.wav", filters: [{ name: "WAV", extensions: ["wav"] }] },
    });
    expect(native.callsOf("export_history_audio")).toEqual([]);
    expect(document.querySelectorAll(".pz-toast")).toHaveLength(1);
  });

  it("asks with the fixed texts before deleting only the recording", async () => {
    const native = nativeSide({ audio: withAudio });
    native.on("delete_history_audio", null);
    await open([rec("a", at(0, 9), "with audio")]);
    fireEvent.click(screen.getByRole("button", { name: "Delete recording only" }));
    const dialog = screen.getByRole("alertdialog", { name: "仅删除录音文件？" });
    expect(dialog.textContent).toContain("将删除这条历史关联的本地原始录音文件，已识别的文字记录仍会保留。此操作不可恢复。");
    fireEvent.click(within(dialog).getByRole("button", { name: "Delete recording only" }));
    await settle();
    expect(native.callsOf("delete_history_audio")).toEqual([{ cmd: "delete_history_audio", args: { historyId: "a" } }]);
    expect(screen.queryByRole("alertdialog")).toBeNull();
  });

  it("plays one recording at a time and stops when the view closes", async () => {
    const native = nativeSide({ audio: [...withAudio, { historyId: "b", durationMs: 900, retryText: null }] });
    native.on("get_history_audio", [82, 73, 70, 70]);
    const urls: string[] = [];
    const revoked: string[] = [];
    stubProperty(URL, "createObjectURL", { value: () => { urls.push(`blob:${urls.length}`); return urls.at(-1)!; } });
    stubProperty(URL, "revokeObjectURL", { value: (u: string) => revoked.push(u) });
    // The first start is still pending when the second one interrupts it.
    let interrupt!: (e: unknown) => void;
    vi.spyOn(HTMLMediaElement.prototype, "play")
      .mockImplementationOnce(() => new Promise<void>((_, reject) => (interrupt = reject)))
      .mockResolvedValue(undefined);
    vi.spyOn(HTMLMediaElement.prototype, "pause").mockImplementation(() => {});
    const { view } = await open([rec("a", at(0, 9), "first"), rec("b", at(0, 8), "second")]);
    const plays = () => screen.getAllByRole("button", { name: /Play recording|Stop/ });
    fireEvent.click(plays()[0]);
    await settle();
    expect(plays().map((b) => b.getAttribute("aria-pressed"))).toEqual(["true", "false"]);
    fireEvent.click(plays()[1]);
    await settle();
    expect(plays().map((b) => b.getAttribute("aria-pressed"))).toEqual(["false", "true"]);
    expect(revoked).toEqual(["blob:0"]);
    await act(async () => interrupt(new DOMException("interrupted", "AbortError")));
    expect(screen.queryByText("Recording action failed")).toBeNull();
    expect(plays().map((b) => b.getAttribute("aria-pressed"))).toEqual(["false", "true"]);
    view.unmount();
    expect(revoked).toEqual(["blob:0", "blob:1"]);
  });
});
