/**
 * After a delivery, the pick window may offer alternatives for the first blank of the polished
 * answer whose word can be swapped: a name, or a word the model was unsure of.
 */
import {
  blankDisplayType,
  blankSpans,
  isBlankSegment,
  renderBlank,
  segmentVisibility,
  uiLeaves,
  type Segment,
} from "../../shared/blanks";

export const PICK_AUTO_DISMISS_MS = 6500;
export const MAX_PICK_CANDIDATES = 3;

export interface PickOffer {
  word: string;
  before: string;
  after: string;
  candidates: string[];
}

export function findPickOffer(segments: readonly Segment[], delivered: string): PickOffer | null {
  const shown = segmentVisibility(segments);
  const spans = new Map(blankSpans(segments).map((s) => [s.id, s]));
  for (let i = 0; i < segments.length; i++) {
    const segment = segments[i];
    if (!shown[i] || !isBlankSegment(segment)) continue;
    const blank = segment.blank;
    const display = blankDisplayType(blank);
    const unsure = blank.unsure === true;
    if (blank.kind !== "fix") continue;
    if (!(display === "person" || (unsure && (display === "choice" || display === "text")))) continue;
    const span = spans.get(blank.id);
    const word = renderBlank(blank);
    if (!span || word.trim() === "" || delivered.slice(span.start, span.end) !== word) continue;
    const candidates: string[] = [];
    for (const leaf of uiLeaves(blank.ui)) {
      if (leaf.type !== "choice" || !Array.isArray(leaf.options)) continue;
      for (const option of leaf.options) {
        const candidate = typeof option === "string" ? option.trim() : "";
        if (candidate === "" || candidate === word || candidates.includes(candidate)) continue;
        if (candidates.length < MAX_PICK_CANDIDATES) candidates.push(candidate);
      }
    }
    if (candidates.length === 0 && !unsure) continue;
    return { word, before: delivered.slice(0, span.start), after: delivered.slice(span.end), candidates };
  }
  return null;
}
