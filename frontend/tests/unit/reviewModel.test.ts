import { describe, expect, it } from "vitest";
import { renderSegments, type Segment } from "../../src/shared/blanks";
import {
  confirmCommand,
  confirmLabelKey,
  deleteRange,
  diffRange,
  findSlots,
  followDraft,
  fullConfirm,
  generalEdit,
  normalizeNewlines,
  pushHistory,
  readPayload,
  spellingEdit,
  spellingRows,
  validSpelling,
  UNDO_LIMIT,
  type HistoryEntry,
  type LexicalSlot,
} from "../../src/float/reviewModel";

const blank = (id: string, value: string): Segment => ({
  blank: {
    id,
    kind: "choose",
    label: "when",
    template: "{v}",
    ui: { type: "choice", field: "v", options: [value, "other"], default: value },
  },
});

// "Meet " + [Monday] + " at noon"
const withBlank = (): Segment[] => [{ text: "Meet " }, blank("b1", "Monday"), { text: " at noon" }];
const state = (segments: Segment[]) => ({ segments, values: {} });
const text = (segments: Segment[]) => renderSegments(segments, {});

describe("general edit", () => {
  it.each([
    ["a caret at the blank's start keeps it", 5, 5, "x", "Meet xMonday at noon", []],
    ["a caret at the blank's end keeps it", 11, 11, "x", "Meet Mondayx at noon", []],
    ["a caret inside drops it", 7, 7, "x", "Meet Moxnday at noon", ["b1"]],
    ["a range over part of it drops it", 4, 6, "", "Meetonday at noon", ["b1"]],
    ["a range next to it keeps it", 0, 5, "", "Monday at noon", []],
  ])("%s", (_name, a, b, insert, expected, dropped) => {
    const result = generalEdit(state(withBlank()), a, b, insert);
    expect(text(result.segments)).toBe(expected);
    expect(result.dropped).toEqual(dropped);
    expect(result.segments.some((s) => "blank" in s)).toBe(dropped.length === 0);
  });

  it("merges plain text, clamps the range and puts the caret after the insert", () => {
    const result = generalEdit(state([{ text: "ab" }, { text: "cd" }]), 99, 1, "XY");
    expect(result.segments).toEqual([{ text: "aXY" }]);
    expect(result).toMatchObject({ a: 1, b: 4, caret: 3 });
  });

  it("keeps a show condition on the pieces of a cut segment", () => {
    const cond = { field: "b1.v", equals: "Monday" };
    const result = generalEdit(state([blank("b1", "Monday"), { text: " late", showIf: cond }]), 8, 8, "!");
    expect(result.segments.slice(1)).toEqual([
      { text: " l", showIf: cond },
      { text: "!" },
      { text: "ate", showIf: cond },
    ]);
  });
});

describe("spelling edit", () => {
  it("replaces inside plain text and refuses a range that touches a blank", () => {
    const ok = spellingEdit(state(withBlank()), 0, 4, "Greet");
    expect(ok && text(ok.segments)).toBe("Greet Monday at noon");
    expect(ok?.dropped).toEqual([]);
    expect(spellingEdit(state(withBlank()), 3, 7, "x")).toBeNull();
  });

  it("puts the spelling into the first of the plain segments it spans", () => {
    const result = spellingEdit(state([{ text: "ab" }, { text: "cd", showIf: { field: "x.y", equals: 1 } }, { text: "ef" }]), 1, 3, "Z");
    // The conditioned segment is hidden, so the range covers "ab" + "ef".
    expect(text(result!.segments)).toBe("aZf");
  });
});

describe("delete ranges", () => {
  const t = "one two  three\nfour";
  it.each([
    ["deleteContentBackward", 3, { start: 2, end: 3 }],
    ["deleteContentForward", 3, { start: 3, end: 4 }],
    ["deleteWordBackward", 9, { start: 4, end: 9 }],
    ["deleteWordForward", 7, { start: 7, end: 14 }],
    ["deleteWordBackward", 0, { start: 0, end: 0 }],
    ["deleteSoftLineBackward", 17, { start: 15, end: 17 }],
    ["deleteHardLineForward", 4, { start: 4, end: 14 }],
    ["deleteHardLineForward", 16, { start: 16, end: 19 }],
  ])("%s from %i", (type, caret, expected) => {
    expect(deleteRange(t, type, { start: caret, end: caret }, null)).toEqual(expected);
  });

  it("prefers a target range, then the selection, and deletes a surrogate pair whole", () => {
    expect(deleteRange(t, "deleteContentBackward", { start: 1, end: 5 }, { start: 8, end: 6 })).toEqual({ start: 6, end: 8 });
    expect(deleteRange(t, "deleteContentBackward", { start: 5, end: 1 }, { start: 2, end: 2 })).toEqual({ start: 1, end: 5 });
    const emoji = "a😀b";
    expect(deleteRange(emoji, "deleteContentBackward", { start: 3, end: 3 }, null)).toEqual({ start: 1, end: 3 });
    expect(deleteRange(emoji, "deleteContentForward", { start: 1, end: 1 }, null)).toEqual({ start: 1, end: 3 });
  });

  it("turns CR LF and CR into LF", () => {
    expect(normalizeNewlines("a\r\nb\rc")).toBe("a\nb\nc");
  });
});

describe("spelling slots", () => {
  it("tries longer heard words first and keeps the first of overlapping occurrences", () => {
    const slots = findSlots("new york is big", [
      { heard: "york", options: ["Yorke"] },
      { heard: "new york", options: ["New York"] },
    ]);
    expect(slots).toEqual([{ id: "0-8", start: 0, end: 8, heard: "new york", options: ["New York"] }]);
  });

  it("skips a word inside a longer word, and inside its own right spelling", () => {
    expect(findSlots("concat the cat", [{ heard: "cat", options: ["Kat"] }]).map((s) => s.start)).toEqual([11]);
    expect(findSlots("Katja and ja", [{ heard: "ja", options: ["Katja"] }]).map((s) => s.start)).toEqual([10]);
  });

  it("finds a Chinese word in running Chinese text, and searches exactly when lower-casing changes the length", () => {
    expect(findSlots("我们去北京开会", [{ heard: "北京", options: ["背景"] }])).toMatchObject([{ start: 3, end: 5 }]);
    // "İ" lower-cases to two code units: the search is exact, so "i̇stanbul" is not matched by case.
    expect(findSlots("İstanbul and istanbul", [{ heard: "istanbul", options: ["Istanbul"] }]).map((s) => s.start)).toEqual([13]);
    expect(findSlots("Paris and paris", [{ heard: "paris", options: ["Parisse"] }]).map((s) => s.heard)).toEqual(["Paris", "paris"]);
  });

  it("collects every right spelling of a heard word and leaves out slots over a blank", () => {
    const slots = findSlots("ask Jon now", [
      { heard: "Jon", options: ["John", "Jon"] },
      { heard: "jon", options: ["Joan"] },
    ]);
    expect(slots).toEqual([{ id: "4-7", start: 4, end: 7, heard: "Jon", options: ["John", "Joan"] }]);
    expect(findSlots("ask Jon now", [{ heard: "Jon", options: ["John"] }], [{ id: "b", start: 5, end: 9 }])).toEqual([]);
  });

  it("follows edits: before stays, after shifts, across is removed", () => {
    const slot = (start: number, end: number): LexicalSlot => ({ id: `${start}-${end}`, start, end, heard: "x", options: ["y"] });
    const lexical = { text: "aa bb cc", slots: [slot(0, 2), slot(3, 5), slot(6, 8)] };
    const moved = followDraft(lexical, "aa bXb cc");
    expect(moved.slots.map((s) => [s.start, s.end])).toEqual([[0, 2], [7, 9]]);
    expect(followDraft(lexical, "zzaa bb cc").slots.map((s) => s.start)).toEqual([2, 5, 8]);
    expect(diffRange("a😀b", "a😃b")).toEqual({ start: 1, oldEnd: 3, newEnd: 3 });
  });

  it("numbers rows that share a heard word and puts the heard word first outside a managed review", () => {
    const slots: LexicalSlot[] = [
      { id: "1", start: 0, end: 2, heard: "ab", options: ["AB", "ab"] },
      { id: "2", start: 3, end: 5, heard: "ab", options: ["AB"] },
      { id: "3", start: 6, end: 8, heard: "cd", options: ["CD"] },
    ];
    const rows = spellingRows(slots, false);
    expect(rows.map((r) => [r.position, r.choices])).toEqual([
      ["(1/2)", ["ab", "AB"]],
      ["(2/2)", ["ab", "AB"]],
      ["", ["cd", "CD"]],
    ]);
    expect(spellingRows(slots, true)[0].choices).toEqual(["AB", "ab"]);
    expect([validSpelling(" 张伟 "), validSpelling("  "), validSpelling("a\u200Bb"), validSpelling("a\u0007")]).toEqual([true, false, false, false]);
  });
});

describe("undo history", () => {
  it("keeps at most the limit, dropping the oldest", () => {
    let history: HistoryEntry[] = [];
    for (let i = 0; i < UNDO_LIMIT + 1; i++) {
      history = pushHistory(history, { segments: [], values: {}, start: i, end: i, lexical: { text: "", slots: [] } });
    }
    expect(history).toHaveLength(100);
    expect(history[0].start).toBe(1);
  });
});

describe("confirm command and labels", () => {
  const lexical = { text: "hi", slots: [] };
  it.each([
    [{}, false, "pelzan_commit", { text: "hi", send: true }],
    [{ insertOnly: true }, false, "pelzan_commit", { text: "hi", send: false }],
    [{ directSession: 7 }, false, "pelzan_commit", { text: "hi", send: false, directSession: 7 }],
    [{ directSession: 7 }, true, "pelzan_copy_draft", { text: "hi", recoverySession: 7 }],
    [{ deliveryWarning: "uncertain" }, false, "pelzan_copy_draft", { text: "hi" }],
  ])("%j (copy mode %s) confirms with %s", (fields, copyMode, cmd, args) => {
    expect(confirmCommand(readPayload({ text: "hi", ...fields }), "hi", copyMode, lexical)).toEqual({ cmd, args });
  });

  it("adds the name correction only for one typed name in a managed review", () => {
    const payload = readPayload({ text: "call 张伟", jevManaged: true, directSession: 3 });
    const name: LexicalSlot = { id: "5-7", start: 5, end: 7, heard: "张为", options: [], nameAnchor: true, picked: "张伟", manual: true };
    const args = (slots: LexicalSlot[], draft = "call 张伟") => confirmCommand(payload, draft, false, { text: draft, slots }).args;
    expect(args([name]).nameCorrection).toEqual({ slotId: "5-7", right: "张伟", start: 5 });
    expect(args([name, { ...name, id: "x" }]).nameCorrection).toBeUndefined();
    expect(args([{ ...name, manual: false }]).nameCorrection).toBeUndefined();
    expect(args([{ ...name, picked: "张为" }], "call 张为").nameCorrection).toBeUndefined();
  });

  it.each([
    [{}, false, null, true, "review.send"],
    [{}, false, null, false, "review.insert"],
    [{ directSession: 1 }, false, null, true, "review.insert"],
    [{ copyOnConfirm: true }, false, null, true, "review.copyDraft"],
    [{}, true, null, true, "review.copyDraft"],
    [{}, true, "d", true, "review.copied"],
  ])("%j, copy mode %s, copied %s, enter sends %s: %s", (fields, copyMode, copied, enterSends, key) => {
    expect(confirmLabelKey(readPayload({ text: "d", ...fields }), copyMode, copied, "d", enterSends)).toBe(key);
  });

  it("shows the confirm button in full for direct, spelling, warned or copy-mode cards", () => {
    expect(fullConfirm(readPayload({ text: "d" }), false, false)).toBe(false);
    expect(fullConfirm(readPayload({ text: "d", deliveryNotice: "n" }), false, false)).toBe(true);
    expect(fullConfirm(readPayload({ text: "d" }), false, true)).toBe(true);
  });
});
