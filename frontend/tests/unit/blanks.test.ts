import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { describe, expect, it } from "vitest";
import {
  addMonths,
  blankChanged,
  blankDisplayType,
  blankSpans,
  compactSegments,
  countBlanks,
  condHolds,
  flatValues,
  formatDateRange,
  formatLeafValue,
  formatNumber,
  isValidBlank,
  monthGrid,
  parseDateRange,
  parseIsoDate,
  pickRangeDay,
  renderBlank,
  renderSegments,
  sanitizeSegments,
  segmentVisibility,
  snapToStep,
  stepValue,
  type Blank,
  type Segment,
  type UiNode,
} from "../../src/shared/blanks";

function blank(id: string, over: Partial<Blank> = {}): Blank {
  return {
    id,
    kind: "fix",
    label: id,
    template: `{${id}}`,
    ui: { type: "choice", field: id, options: [`${id}-a`, `${id}-b`], default: `${id}-a` },
    ...over,
  };
}

describe("template filling", () => {
  const meet = blank("m", {
    template: "Meet {name} on {day}",
    ui: {
      type: "group",
      children: [
        { type: "text", field: "name", default: "" },
        { type: "date", field: "day", default: "" },
      ],
    },
  });

  it.each([
    ["Meet {name} on {day}", "Meet Li on "],
    ["Hi {nobody}!", "Hi !"],
    ["keep {  } braces", "keep {  } braces"],
    ["open {name but never closed", "open {name but never closed"],
    ["{a{b} then { name }", "{a{b} then Li"],
  ])("%j renders %j", (template, expected) => {
    expect(renderBlank({ ...meet, template }, { name: "Li" })).toBe(expected);
  });

  it("renders values by leaf kind", () => {
    const grid: UiNode = { type: "grid2d", field: "g", x: ["cold", "warm"], y: ["quiet", "lively"], default: [0.5, 0.5] };
    expect(formatLeafValue(grid as never, [0.2, 0.5])).toBe("cold");
    expect(formatLeafValue(grid as never, [0.5, 0.5])).toBe("适中");
    expect(formatLeafValue(grid as never, [0.9, 0.9])).toBe("warm·lively");
    expect(formatLeafValue(undefined, ["a", "", 2.5, true])).toBe("a、2.5、是");
    expect(formatLeafValue(undefined, { odd: 1 })).toBe("");
  });

  it.each([
    [0.30000000004, "0.3"],
    [2.0, "2"],
    [2.5, "2.5"],
    [1.005e-10, "0"],
    [Number.NaN, ""],
  ])("formatNumber(%s) is %j", (n, expected) => {
    expect(formatNumber(n)).toBe(expected);
  });
});

describe("conditions, visibility and spans", () => {
  const chips = blank("c", {
    template: "{tags}",
    ui: { type: "chips", field: "tags", options: ["red", "blue"], default: ["red"] },
  });
  const count = blank("n", {
    template: "{k}",
    ui: { type: "stepper", field: "k", min: 0, max: 9, step: 1, default: 2 },
  });
  const segments: Segment[] = [
    { text: "A " },
    { blank: chips },
    { text: " [blue]", showIf: { field: "c.tags", equals: "blue" } },
    { text: " [two]", showIf: { field: "n.k", equals: " 2 " } },
    { blank: count },
    { text: " [ghost]", showIf: { field: "zz.k", equals: "x" } },
  ];

  it("matches lists by any element and numbers by their text", () => {
    expect(segmentVisibility(segments)).toEqual([true, true, false, true, true, false]);
    expect(segmentVisibility(segments, { c: { tags: ["red", "blue"] } })[2]).toBe(true);
    expect(condHolds({ field: "n.k", equals: 2 }, flatValues(segments, { n: { k: null } }))).toBe(true);
  });

  it("renders the shown segments and locates each blank in UTF-16 offsets", () => {
    const values = { c: { tags: ["蓝", "blue"] } };
    const text = renderSegments(segments, values);
    expect(text).toBe("A 蓝、blue [blue] [two]2");
    expect(blankSpans(segments, values)).toEqual([
      { id: "c", start: 2, end: 8 },
      { id: "n", start: 21, end: 22 },
    ]);
  });

  it("counts a change only for given values that differ from the default", () => {
    expect(blankChanged(chips)).toBe(false);
    expect(blankChanged(chips, { tags: ["red"] })).toBe(false);
    expect(blankChanged(chips, { tags: ["red", "blue"] })).toBe(true);
    expect(blankChanged(count, { k: 2 })).toBe(false);
    expect(blankChanged(count, { k: 3 })).toBe(true);
    const pad = blank("g", { ui: { type: "grid2d", field: "g", x: ["a", "b"], y: ["c", "d"], default: [0.5, 0.5] } });
    expect(blankChanged(pad, { g: [0.5000001, 0.5] })).toBe(false);
    expect(blankChanged(pad, { g: [0.6, 0.5] })).toBe(true);
    expect(blankChanged(count, { other: 5 })).toBe(false);
  });

  it("tells the display type from the declared type when the leaves support it", () => {
    expect(blankDisplayType(blank("p", { type: "person" }))).toBe("person");
    expect(blankDisplayType(blank("d", { type: "date" }))).toBe("choice");
    expect(blankDisplayType(count)).toBe("number");
  });
});

describe("validation and sanitising", () => {
  it.each<[string, unknown, boolean, boolean]>([
    ["a valid choice", blank("a"), true, true],
    ["an id with a point", blank("a.b"), false, false],
    ["one option", blank("a", { ui: { type: "choice", field: "a", options: ["x"], default: "x" } }), false, true],
    ["a blank date", blank("a", { ui: { type: "date", field: "a", default: " " } }), false, true],
    ["a slider with min = max", blank("a", { ui: { type: "slider", field: "a", min: 1, max: 1, step: 1, default: 1 } }), false, false],
    [
      "two leaves with one field",
      blank("a", { ui: { type: "group", children: [{ type: "text", field: "f", default: "" }, { type: "respeak", field: "f", default: "" }] } }),
      false,
      false,
    ],
    [
      "four levels deep",
      blank("a", { ui: { type: "group", children: [{ type: "when", field: "x", child: { type: "group", children: [{ type: "text", field: "f", default: "" }] } }] } }),
      false,
      false,
    ],
    ["an unknown type", blank("a", { type: "colour" as never }), false, false],
  ])("%s: strict %s, lenient %s", (_what, candidate, strict, lenient) => {
    expect(isValidBlank(candidate)).toBe(strict);
    expect(isValidBlank(candidate, true)).toBe(lenient);
  });

  it("keeps three blanks and turns a fourth and a repeated id into text", () => {
    const list = sanitizeSegments([
      { blank: blank("a") },
      "junk",
      { text: " " },
      { blank: blank("a") },
      { blank: blank("b") },
      { blank: blank("c") },
      { blank: blank("d"), showIf: { field: "a.a", equals: "a-a" } },
      { blank: { id: "bad", template: "" } },
    ]);
    expect(list).toEqual([
      { blank: blank("a") },
      { text: " " },
      { text: "a-a" },
      { blank: blank("b") },
      { blank: blank("c") },
      { text: "d-a", showIf: { field: "a.a", equals: "a-a" } },
    ]);
    expect(sanitizeSegments([{ text: "only text" }])).toBeNull();
    expect(sanitizeSegments("nope")).toBeNull();
  });

  it("compacts to the two most important blanks and settles conditions on the dropped one", () => {
    const low1 = blank("x");
    const top = blank("y", { unsure: true, type: "person" });
    const low2 = blank("z");
    const compact = compactSegments([
      { blank: low1 },
      { text: "-" },
      { blank: top },
      { blank: low2 },
      { text: " kept", showIf: { field: "z.z", equals: "z-a" } },
      { text: " dropped", showIf: { field: "z.z", equals: "z-b" } },
    ]);
    expect(compact).toEqual([{ blank: low1 }, { text: "-" }, { blank: top }, { text: "z-a" }, { text: " kept" }]);
  });
});

describe("dates and numbers", () => {
  it("reads real calendar days and ranges only", () => {
    expect(parseIsoDate("2024-02-30")).toBeNull();
    expect(parseIsoDate(" 2024-02-29 ")).toEqual({ y: 2024, m: 2, d: 29 });
    expect(parseDateRange("2024-03-05/2024-03-01")).toBeNull();
    expect(parseDateRange("2024-03-01/2024-03-02/2024-03-03")).toBeNull();
    expect(parseDateRange("2024-03-01")).toEqual({ from: { y: 2024, m: 3, d: 1 }, to: { y: 2024, m: 3, d: 1 } });
  });

  it.each([
    ["2025-03-05/2025-03-09", "3月5日–9日", "Mar 5–9"],
    ["2024-12-30/2025-01-02", "2024年12月30日–2025年1月2日", "Dec 30, 2024 – Jan 2, 2025"],
    ["2025-03-30/2025-04-02", "3月30日–4月2日", "Mar 30 – Apr 2"],
    ["2024-07-04", "2024年7月4日", "Jul 4, 2024"],
  ])("%s reads %s and %s in 2025", (text, chinese, english) => {
    const range = parseDateRange(text)!;
    expect(formatDateRange(range.from, range.to, true, 2025)).toBe(chinese);
    expect(formatDateRange(range.from, range.to, false, 2025)).toBe(english);
  });

  it("lays out months from Sunday and steps months across years", () => {
    const june2025 = monthGrid(2025, 6); // 1 June 2025 is a Sunday
    expect(june2025[0]).toEqual([1, 2, 3, 4, 5, 6, 7]);
    expect(june2025.flat().length % 7).toBe(0);
    expect(monthGrid(2025, 3)[0].slice(0, 6)).toEqual([null, null, null, null, null, null]);
    expect(addMonths(2025, 1, -2)).toEqual({ y: 2024, m: 11 });
    expect(addMonths(2024, 12, 1)).toEqual({ y: 2025, m: 1 });
  });

  it("picks ranges by an anchor and a second click", () => {
    const a = { y: 2025, m: 3, d: 9 };
    const b = { y: 2025, m: 3, d: 5 };
    const first = pickRangeDay(a, true);
    expect(first).toEqual({ from: a, to: a, anchor: a });
    expect(pickRangeDay(b, true, first.anchor)).toEqual({ from: b, to: a, anchor: null });
    expect(pickRangeDay(b, false, a)).toEqual({ from: b, to: b, anchor: null });
  });

  it("snaps and steps on the grid, clamped", () => {
    expect(snapToStep(7, 1, 10, 4)).toBe(9);
    expect(snapToStep(12, 1, 10, 4)).toBe(10);
    expect(snapToStep(0.7, 0, 1, 0)).toBe(1);
    expect(stepValue(0.1, 2, { min: 0, max: 1, step: 0.1 })).toBe(0.3);
    expect(stepValue(0.9, 5, { min: 0, max: 1, step: 0.1 })).toBe(1);
  });
});

describe("segments written by the native side", () => {
  // The same file is read by the native record tests, so the two sides cannot drift apart.
  const golden = JSON.parse(
    readFileSync(resolve(process.cwd(), "../tests/data/blanks/segments.json"), "utf8"),
  ) as { segments: unknown; rendered: string };

  it("are accepted whole and render as the native side renders them", () => {
    const segments = sanitizeSegments(golden.segments);
    expect(segments).not.toBeNull();
    expect(segments).toHaveLength(7);
    expect(renderSegments(segments)).toBe(golden.rendered);
    expect(countBlanks(segments)).toBe(3);
  });
});
