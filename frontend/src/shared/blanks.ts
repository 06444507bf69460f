/**
 * Blank segments of a polished answer, as the pages see them: a list of plain text segments and
 * blanks in which the language model leaves a word or a choice for the user to settle. This module
 * checks and trims the lists the native side returns, computes each blank's values, renders blanks
 * and whole texts, decides which conditional segments show, locates blanks in the rendered text,
 * ranks blanks and does the date and number arithmetic of the controls.
 *
 * Every function is pure. The lists come from a language model by way of the native side, so every
 * function takes them as untrusted values: malformed input yields null (lists), false (tests), ""
 * (texts) or the defaults, never an exception.
 */

export type CondValue = string | number | boolean;

/** Shows a segment only while a blank's field (`blankId.field`) has a value. */
export interface Cond {
  field: string;
  equals: CondValue;
}

export type BlankKind = "fix" | "choose";
export type BlankType = "date" | "person" | "number" | "choice" | "text";
export type DisplayType = "date" | "number" | "person" | "text" | "choice";

export interface GroupNode {
  type: "group";
  children: UiNode[];
}
export interface WhenNode {
  type: "when";
  field: string;
  child: UiNode;
}
export interface ChoiceLeaf {
  type: "choice";
  field: string;
  options: string[];
  default: string;
}
export interface ChipsLeaf {
  type: "chips";
  field: string;
  options: string[];
  default: string[];
}
export interface NumberLeaf {
  type: "slider" | "stepper";
  field: string;
  min: number;
  max: number;
  step: number;
  default: number;
}
export interface Grid2dLeaf {
  type: "grid2d";
  field: string;
  x: string[];
  y: string[];
  default: [number, number];
}
export interface RespeakLeaf {
  type: "respeak";
  field: string;
  default: string;
}
export interface DateLeaf {
  type: "date";
  field: string;
  default: string;
  iso?: string;
}
export interface TextLeaf {
  type: "text";
  field: string;
  default: string;
}

export type UiLeaf = ChoiceLeaf | ChipsLeaf | NumberLeaf | Grid2dLeaf | RespeakLeaf | DateLeaf | TextLeaf;
export type UiNode = GroupNode | WhenNode | UiLeaf;

export interface Blank {
  id: string;
  kind: BlankKind;
  label: string;
  template: string;
  type?: BlankType;
  ui: UiNode;
  unsure?: boolean;
  /** Other fields (such as `rewrite`) pass through untouched. */
  [extra: string]: unknown;
}

export interface TextSegment {
  text: string;
  showIf?: Cond;
}
export interface BlankSegment {
  blank: Blank;
  showIf?: Cond;
}
export type Segment = TextSegment | BlankSegment;

/** A leaf's value: text, a list of texts, a number or an [x, y] pair. */
export type LeafValue = unknown;
/** Field name → value, for one blank. */
export type BlankValues = Record<string, LeafValue>;
/** Blank id → that blank's values. */
export type ValuesById = Record<string, BlankValues | undefined>;

export interface DateValue {
  y: number;
  m: number;
  d: number;
}
export interface DateRange {
  from: DateValue;
  to: DateValue;
}
export interface BlankSpan {
  id: string;
  start: number;
  end: number;
}

export const MAX_LEAVES = 4;
export const MAX_DEPTH = 3;
export const MAX_BLANKS = 3;
export const MAX_COMPACT_BLANKS = 2;

const LEAF_TYPES = new Set(["choice", "chips", "slider", "stepper", "grid2d", "respeak", "date", "text"]);
const BLANK_TYPES = new Set(["date", "person", "number", "choice", "text"]);

type Obj = Record<string, unknown>;

function isObject(value: unknown): value is Obj {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

function isFiniteNumber(value: unknown): value is number {
  return typeof value === "number" && Number.isFinite(value);
}

function isTextList(value: unknown): value is string[] {
  return Array.isArray(value) && value.every((v) => typeof v === "string");
}

function round6(value: number): number {
  return Math.round(value * 1e6) / 1e6;
}

function clamp(value: number, min: number, max: number): number {
  return Math.min(max, Math.max(min, value));
}

// ---- segments and blanks ----

export function isBlankSegment(segment: unknown): segment is BlankSegment {
  return isObject(segment) && isObject(segment.blank);
}

/** The leaves of a control tree in order: a group gives its children, a "when" node its child. */
export function uiLeaves(node: unknown): UiLeaf[] {
  const out: UiLeaf[] = [];
  const walk = (n: unknown, depth: number) => {
    if (!isObject(n) || depth > 16) return;
    if (n.type === "group") {
      if (Array.isArray(n.children)) for (const child of n.children) walk(child, depth + 1);
    } else if (n.type === "when") {
      walk(n.child, depth + 1);
    } else {
      out.push(n as unknown as UiLeaf);
    }
  };
  walk(node, 1);
  return out;
}

/** A leaf's default value; lists are copied so that callers may change them. */
export function leafDefault(leaf: UiLeaf): LeafValue {
  const raw = (leaf as unknown as Obj).default;
  switch (leaf.type) {
    case "chips":
      return Array.isArray(raw) ? [...raw] : [];
    case "grid2d":
      return Array.isArray(raw) ? [...raw] : raw;
    case "slider":
    case "stepper":
      return raw;
    default:
      return typeof raw === "string" ? raw : "";
  }
}

function leafField(leaf: UiLeaf): string | undefined {
  const field = (leaf as unknown as Obj).field;
  return typeof field === "string" && field !== "" ? field : undefined;
}

/** Every leaf's default, overridden by each given value of the blank's own fields that is not null. */
export function blankValues(blank: Blank, given?: BlankValues | null): BlankValues {
  const values: BlankValues = {};
  const fields = new Set<string>();
  for (const leaf of uiLeaves(isObject(blank) ? blank.ui : undefined)) {
    const field = leafField(leaf);
    if (field === undefined) continue;
    fields.add(field);
    values[field] = leafDefault(leaf);
  }
  if (isObject(given)) {
    for (const [field, value] of Object.entries(given)) {
      if (fields.has(field) && value !== null && value !== undefined) values[field] = value;
    }
  }
  return values;
}

/** "blankId.field" → value for every blank segment of the list, shown or not. */
export function flatValues(segments: unknown, valuesById?: ValuesById | null): Record<string, LeafValue> {
  const flat: Record<string, LeafValue> = {};
  if (!Array.isArray(segments)) return flat;
  for (const segment of segments) {
    if (!isBlankSegment(segment)) continue;
    const id = segment.blank.id;
    if (typeof id !== "string") continue;
    const values = blankValues(segment.blank, isObject(valuesById) ? valuesById[id] : undefined);
    for (const [field, value] of Object.entries(values)) flat[`${id}.${field}`] = value;
  }
  return flat;
}

function normalised(value: unknown): string {
  if (typeof value === "string") return value.trim();
  if (typeof value === "number") return formatNumber(value);
  if (typeof value === "boolean") return value ? "true" : "false";
  return "";
}

function scalarMatches(value: unknown, wanted: unknown): boolean {
  if (value === wanted) return true;
  const a = normalised(value);
  return a !== "" && a === normalised(wanted);
}

/** True when the condition's field is present and its value matches `equals` (any element of a list). */
export function condHolds(cond: unknown, flat: Record<string, LeafValue>): boolean {
  if (!isObject(cond) || typeof cond.field !== "string") return false;
  if (!Object.prototype.hasOwnProperty.call(flat, cond.field)) return false;
  const value = flat[cond.field];
  if (Array.isArray(value)) return value.some((v) => scalarMatches(v, cond.equals));
  return scalarMatches(value, cond.equals);
}

function hasCondition(segment: Obj): boolean {
  return segment.showIf !== undefined && segment.showIf !== null;
}

/** One flag per segment: shown when it has no condition or its condition holds. */
export function segmentVisibility(segments: unknown, valuesById?: ValuesById | null): boolean[] {
  if (!Array.isArray(segments)) return [];
  const flat = flatValues(segments, valuesById);
  return segments.map((segment) => isObject(segment) && (!hasCondition(segment) || condHolds(segment.showIf, flat)));
}

/** The blank's template with every placeholder of one of its leaves replaced by the leaf's value. */
export function renderBlank(blank: Blank, given?: BlankValues | null): string {
  try {
    if (!isObject(blank) || typeof blank.template !== "string") return "";
    const template = blank.template;
    const values = blankValues(blank, given);
    const leaves = new Map<string, UiLeaf>();
    for (const leaf of uiLeaves(blank.ui)) {
      const field = leafField(leaf);
      if (field !== undefined && !leaves.has(field)) leaves.set(field, leaf);
    }
    let out = "";
    let at = 0;
    while (at < template.length) {
      const open = template.indexOf("{", at);
      if (open < 0) {
        out += template.slice(at);
        break;
      }
      out += template.slice(at, open);
      const close = template.indexOf("}", open + 1);
      if (close < 0) {
        out += template.slice(open);
        break;
      }
      const name = template.slice(open + 1, close).trim();
      if (name === "" || name.includes("{")) {
        out += template.slice(open, close + 1);
      } else {
        const leaf = leaves.get(name);
        if (leaf) out += formatLeafValue(leaf, values[name]);
      }
      at = close + 1;
    }
    return out;
  } catch {
    return "";
  }
}

function segmentText(segment: unknown, valuesById?: ValuesById | null): string {
  if (isBlankSegment(segment)) {
    const id = segment.blank.id;
    return renderBlank(segment.blank, typeof id === "string" && isObject(valuesById) ? valuesById[id] : undefined);
  }
  return isObject(segment) && typeof segment.text === "string" ? segment.text : "";
}

/** The whole text of the shown segments, blanks rendered. */
export function renderSegments(segments: unknown, valuesById?: ValuesById | null): string {
  if (!Array.isArray(segments)) return "";
  const shown = segmentVisibility(segments, valuesById);
  let text = "";
  segments.forEach((segment, i) => {
    if (shown[i]) text += segmentText(segment, valuesById);
  });
  return text;
}

/** Where each shown blank sits in the rendered text (UTF-16 offsets). */
export function blankSpans(segments: unknown, valuesById?: ValuesById | null): BlankSpan[] {
  if (!Array.isArray(segments)) return [];
  const shown = segmentVisibility(segments, valuesById);
  const spans: BlankSpan[] = [];
  let offset = 0;
  segments.forEach((segment, i) => {
    if (!shown[i]) return;
    const text = segmentText(segment, valuesById);
    if (isBlankSegment(segment) && typeof segment.blank.id === "string") {
      spans.push({ id: segment.blank.id, start: offset, end: offset + text.length });
    }
    offset += text.length;
  });
  return spans;
}

export function countBlanks(segments: unknown): number {
  return Array.isArray(segments) ? segments.filter(isBlankSegment).length : 0;
}

function valuesEqual(a: unknown, b: unknown): boolean {
  if (Array.isArray(a) && Array.isArray(b) && a.length === b.length) {
    if (typeof a[0] === "number") {
      return a.every((v, i) => typeof v === "number" && typeof b[i] === "number" && Math.abs(v - b[i]) < 1e-6);
    }
    return a.every((v) => b.includes(v));
  }
  return a === b;
}

/** True when a given value of one of the blank's leaves differs from the leaf's default. */
export function blankChanged(blank: Blank, given?: BlankValues | null): boolean {
  if (!isObject(given)) return false;
  for (const leaf of uiLeaves(isObject(blank) ? blank.ui : undefined)) {
    const field = leafField(leaf);
    if (field === undefined || !Object.prototype.hasOwnProperty.call(given, field)) continue;
    if (!valuesEqual(given[field], leafDefault(leaf))) return true;
  }
  return false;
}

/** The leaf types joined by "+" (for example "choice+slider"). */
export function controlSignature(blank: Blank): string {
  return uiLeaves(isObject(blank) ? blank.ui : undefined)
    .map((leaf) => String(leaf.type))
    .join("+");
}

export function blankDisplayType(blank: Blank): DisplayType {
  const leaves = uiLeaves(isObject(blank) ? blank.ui : undefined);
  const has = (...types: string[]) => leaves.some((leaf) => types.includes(leaf.type));
  const hasDate = has("date");
  const hasNumber = has("stepper", "slider");
  const hasText = has("text");
  const hasWord = has("choice", "text", "respeak");
  switch (isObject(blank) ? blank.type : undefined) {
    case "date":
      if (hasDate) return "date";
      break;
    case "number":
      if (hasNumber) return "number";
      break;
    case "person":
      if (hasWord) return "person";
      break;
    case "text":
      if (hasText) return "text";
      break;
    case "choice":
      if (!hasDate && !hasNumber) return "choice";
      break;
  }
  const first = leaves[0]?.type;
  if (first === "date") return "date";
  if (first === "stepper" || first === "slider") return "number";
  if (first === "text") return "text";
  return "choice";
}

export function blankUnderline(blank: Blank): "dotted" | "solid" {
  return isObject(blank) && blank.kind === "fix" ? "dotted" : "solid";
}

function validNode(node: unknown, depth: number, lenient: boolean): boolean {
  if (!isObject(node) || depth > MAX_DEPTH) return false;
  const type = node.type;
  if (type === "group") {
    return (
      Array.isArray(node.children) &&
      node.children.length > 0 &&
      node.children.every((child) => validNode(child, depth + 1, lenient))
    );
  }
  if (type === "when") return typeof node.field === "string" && validNode(node.child, depth + 1, lenient);
  if (typeof type !== "string" || !LEAF_TYPES.has(type)) return false;
  if (typeof node.field !== "string" || node.field === "") return false;
  const minOptions = lenient ? 1 : 2;
  switch (type) {
    case "choice":
      return isTextList(node.options) && node.options.length >= minOptions && typeof node.default === "string";
    case "chips":
      return isTextList(node.options) && node.options.length >= minOptions && isTextList(node.default);
    case "slider":
    case "stepper": {
      const { min, max, step } = node;
      return (
        isFiniteNumber(min) &&
        isFiniteNumber(max) &&
        isFiniteNumber(step) &&
        isFiniteNumber(node.default) &&
        min < max &&
        step > 0
      );
    }
    case "grid2d":
      return (
        isTextList(node.x) &&
        node.x.length >= 2 &&
        isTextList(node.y) &&
        node.y.length >= 2 &&
        Array.isArray(node.default) &&
        node.default.length === 2 &&
        node.default.every(isFiniteNumber)
      );
    case "date":
      return (
        typeof node.default === "string" &&
        (lenient || node.default.trim() !== "") &&
        (node.iso === undefined || node.iso === null || typeof node.iso === "string")
      );
    default:
      return typeof node.default === "string";
  }
}

export function isValidBlank(blank: unknown, lenient = false): blank is Blank {
  if (!isObject(blank)) return false;
  if (typeof blank.id !== "string" || blank.id === "" || blank.id.includes(".")) return false;
  if (blank.kind !== "fix" && blank.kind !== "choose") return false;
  if (typeof blank.label !== "string" || typeof blank.template !== "string") return false;
  if (blank.type !== undefined && blank.type !== null && !(typeof blank.type === "string" && BLANK_TYPES.has(blank.type))) {
    return false;
  }
  if (!validNode(blank.ui, 1, lenient)) return false;
  const leaves = uiLeaves(blank.ui);
  if (leaves.length > MAX_LEAVES) return false;
  const fields = leaves.map((leaf) => leaf.field);
  return new Set(fields).size === fields.length;
}

function withCondition<T extends Obj>(segment: T, showIf: unknown): T {
  return showIf === undefined || showIf === null ? segment : { ...segment, showIf };
}

/** A blank that cannot stay a blank, as a text segment holding its default rendering (or nothing). */
function blankAsText(segment: BlankSegment): TextSegment | null {
  const text = renderBlank(segment.blank);
  return text === "" ? null : (withCondition({ text }, segment.showIf) as TextSegment);
}

/**
 * The cleaned list: text segments kept, at most three valid blanks with distinct ids kept, every
 * other blank turned into text. None when no blank survives (the caller then shows plain text).
 */
export function sanitizeSegments(raw: unknown, lenient = false): Segment[] | null {
  if (!Array.isArray(raw)) return null;
  const out: Segment[] = [];
  const ids = new Set<string>();
  for (const entry of raw) {
    if (!isObject(entry)) continue;
    if (isBlankSegment(entry)) {
      const blank = entry.blank;
      if (isValidBlank(blank, lenient) && !ids.has(blank.id) && ids.size < MAX_BLANKS) {
        ids.add(blank.id);
        out.push(entry);
      } else {
        const text = blankAsText(entry);
        if (text) out.push(text);
      }
    } else if (typeof entry.text === "string") {
      out.push(entry as unknown as TextSegment);
    }
  }
  return ids.size > 0 ? out : null;
}

/** 0 for an unsure fix of a person, number or date; 1 for a choice of a date, number or choice; else 2. */
export function blankPriority(blank: Blank): number {
  const type = blank.type;
  if (blank.kind === "fix" && blank.unsure === true && (type === "person" || type === "number" || type === "date")) return 0;
  if (blank.kind === "choose" && (type === "date" || type === "number" || type === "choice")) return 1;
  return 2;
}

/** The list reduced to its two most important blanks, for the short review; none without a blank. */
export function compactSegments(raw: unknown): Segment[] | null {
  if (!Array.isArray(raw)) return null;
  const first: Segment[] = [];
  const validIds = new Set<string>();
  const blanks: Blank[] = [];
  for (const entry of raw) {
    if (!isObject(entry)) continue;
    if (isBlankSegment(entry)) {
      const blank = entry.blank;
      if (isValidBlank(blank) && !validIds.has(blank.id)) {
        validIds.add(blank.id);
        blanks.push(blank);
        first.push(entry);
      } else {
        const text = blankAsText(entry);
        if (text) first.push(text);
      }
    } else if (typeof entry.text === "string") {
      first.push(entry as unknown as TextSegment);
    }
  }
  if (blanks.length === 0) return null;

  const kept = new Set(
    blanks
      .map((blank, index) => ({ id: blank.id, index, priority: blankPriority(blank) }))
      .sort((a, b) => a.priority - b.priority || a.index - b.index)
      .slice(0, MAX_COMPACT_BLANKS)
      .map((b) => b.id),
  );
  const defaults = flatValues(first);

  const second: Segment[] = [];
  for (const entry of first) {
    let segment: Segment = entry;
    const cond = (entry as unknown as Obj).showIf;
    if (isObject(cond) && typeof cond.field === "string") {
      const blankId = cond.field.split(".")[0];
      if (validIds.has(blankId) && !kept.has(blankId)) {
        if (!condHolds(cond, defaults)) continue;
        const { showIf: _dropped, ...rest } = entry as unknown as Obj;
        segment = rest as unknown as Segment;
      }
    }
    if (isBlankSegment(segment) && !kept.has(segment.blank.id)) {
      segment = withCondition({ text: renderBlank(segment.blank) }, segment.showIf) as TextSegment;
    }
    second.push(segment);
  }
  return sanitizeSegments(second);
}

/** The text key explaining a delivery warning. */
export function deliveryWarningKey(outcome: string | null | undefined): string {
  return outcome === "notInserted" ? "review.deliveryNotInserted" : "review.deliveryUncertain";
}

// ---- values and numbers ----

/** An integer within 1e-9 as a whole number, else two decimals without trailing zeros; "" when not finite. */
export function formatNumber(value: number): string {
  if (typeof value !== "number" || !Number.isFinite(value)) return "";
  const rounded = Math.round(value);
  if (Math.abs(value - rounded) <= 1e-9) return String(rounded === 0 ? 0 : rounded);
  const text = value.toFixed(2).replace(/0+$/, "").replace(/\.$/, "");
  return text === "-0" ? "0" : text;
}

function axisWord(labels: unknown, coordinate: unknown): string {
  const c = isFiniteNumber(coordinate) ? coordinate : 0.5;
  const list = Array.isArray(labels) ? labels : [];
  const word = c < 0.4 ? list[0] : c > 0.6 ? list[1] : undefined;
  return typeof word === "string" ? word : "";
}

/** The display text of a leaf's value. */
export function formatLeafValue(leaf: UiLeaf | null | undefined, value: LeafValue): string {
  if (isObject(leaf) && leaf.type === "grid2d" && Array.isArray(value)) {
    const words = [axisWord(leaf.x, value[0]), axisWord(leaf.y, value[1])].filter((w) => w !== "");
    return words.length === 0 ? "适中" : words.join("·");
  }
  if (typeof value === "string") return value;
  if (typeof value === "number") return formatNumber(value);
  if (typeof value === "boolean") return value ? "是" : "否";
  if (Array.isArray(value)) {
    return value
      .map((v) => formatLeafValue(undefined, v))
      .filter((v) => v !== "")
      .join("、");
  }
  return "";
}

export function snapToStep(value: number, min: number, max: number, step: number): number {
  const s = step > 0 ? step : 1;
  return round6(clamp(Math.round((value - min) / s) * s + min, min, max));
}

export function stepValue(value: number, steps: number, range: { min: number; max: number; step: number }): number {
  return round6(clamp(value + steps * range.step, range.min, range.max));
}

export function clamp01(value: number): number {
  return clamp(value, 0, 1);
}

// ---- dates ----

function daysInMonth(y: number, m: number): number {
  return new Date(Date.UTC(y, m, 0)).getUTCDate();
}

export function parseIsoDate(text: unknown): DateValue | null {
  if (typeof text !== "string") return null;
  const match = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text.trim());
  if (!match) return null;
  const y = Number(match[1]);
  const m = Number(match[2]);
  const d = Number(match[3]);
  if (m < 1 || m > 12 || d < 1 || d > daysInMonth(y, m)) return null;
  return { y, m, d };
}

export function dateKey(date: DateValue): number {
  return date.y * 10000 + date.m * 100 + date.d;
}

export function formatIsoDate(date: DateValue): string {
  const pad = (n: number, width: number) => String(n).padStart(width, "0");
  return `${pad(date.y, 4)}-${pad(date.m, 2)}-${pad(date.d, 2)}`;
}

export function parseDateRange(text: unknown): DateRange | null {
  if (typeof text !== "string") return null;
  const parts = text.split("/");
  if (parts.length > 2) return null;
  const from = parseIsoDate(parts[0]);
  const to = parts.length === 2 ? parseIsoDate(parts[1]) : from;
  if (!from || !to || dateKey(from) > dateKey(to)) return null;
  return { from, to };
}

const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];
const DASH = "–";

export function formatDateRange(from: DateValue, to: DateValue, chinese: boolean, currentYear: number): string {
  const oneDay = dateKey(from) === dateKey(to);
  const sameYear = from.y === to.y;
  const sameMonth = sameYear && from.m === to.m;
  const yearShown = from.y !== currentYear;
  if (chinese) {
    const md = (d: DateValue) => `${d.m}月${d.d}日`;
    const year = yearShown ? `${from.y}年` : "";
    if (oneDay) return `${year}${md(from)}`;
    if (!sameYear) return `${from.y}年${md(from)}${DASH}${to.y}年${md(to)}`;
    if (sameMonth) return `${year}${md(from)}${DASH}${to.d}日`;
    return `${year}${md(from)}${DASH}${md(to)}`;
  }
  const md = (d: DateValue) => `${MONTHS[d.m - 1]} ${d.d}`;
  const suffix = yearShown ? `, ${from.y}` : "";
  if (oneDay) return `${md(from)}${suffix}`;
  if (!sameYear) return `${md(from)}, ${from.y} ${DASH} ${md(to)}, ${to.y}`;
  if (sameMonth) return `${md(from)}${DASH}${to.d}${suffix}`;
  return `${md(from)} ${DASH} ${md(to)}${suffix}`;
}

/** Weeks of seven cells, Sunday first, holding day numbers or null. */
export function monthGrid(year: number, month: number): (number | null)[][] {
  const lead = new Date(Date.UTC(year, month - 1, 1)).getUTCDay();
  const cells: (number | null)[] = Array.from({ length: lead }, () => null);
  const days = daysInMonth(year, month);
  for (let d = 1; d <= days; d++) cells.push(d);
  while (cells.length % 7 !== 0) cells.push(null);
  const weeks: (number | null)[][] = [];
  for (let i = 0; i < cells.length; i += 7) weeks.push(cells.slice(i, i + 7));
  return weeks;
}

export function addMonths(year: number, month: number, n: number): { y: number; m: number } {
  const index = year * 12 + (month - 1) + n;
  const y = Math.floor(index / 12);
  return { y, m: index - y * 12 + 1 };
}

export function pickRangeDay(
  clicked: DateValue,
  rangeMode: boolean,
  anchor?: DateValue | null,
): { from: DateValue; to: DateValue; anchor: DateValue | null } {
  if (!rangeMode) return { from: clicked, to: clicked, anchor: null };
  if (!anchor) return { from: clicked, to: clicked, anchor: clicked };
  const [from, to] = dateKey(anchor) <= dateKey(clicked) ? [anchor, clicked] : [clicked, anchor];
  return { from, to, anchor: null };
}

export function hasCjk(text: string): boolean {
  return /[\u3400-\u9fff]/.test(text);
}
