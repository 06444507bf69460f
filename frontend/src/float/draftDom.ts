/**
 * Offsets in the review card's editable draft, counted in UTF-16 code units of its text: reading
 * the selection and an input's target range, and placing a selection back.
 */
import type { Range } from "./reviewModel";

export function offsetIn(root: HTMLElement, node: Node, offset: number): number {
  const range = document.createRange();
  range.setStart(root, 0);
  try {
    range.setEnd(node, offset);
  } catch {
    return 0;
  }
  return range.toString().length;
}

export function selectionIn(root: HTMLElement): Range | null {
  const sel = document.getSelection();
  if (!sel || sel.rangeCount === 0) return null;
  const r = sel.getRangeAt(0);
  if (!root.contains(r.startContainer) || !root.contains(r.endContainer)) return null;
  return { start: offsetIn(root, r.startContainer, r.startOffset), end: offsetIn(root, r.endContainer, r.endOffset) };
}

export function pointAt(root: HTMLElement, offset: number): [Node, number] {
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  let left = offset;
  let last: Text | null = null;
  for (let node = walker.nextNode() as Text | null; node; node = walker.nextNode() as Text | null) {
    const length = node.data.length;
    if (left <= length) return [node, left];
    left -= length;
    last = node;
  }
  return last ? [last, last.data.length] : [root, 0];
}

export function placeSelection(root: HTMLElement, range: Range): void {
  const sel = document.getSelection();
  if (!sel) return;
  const [sn, so] = pointAt(root, range.start);
  const [en, eo] = pointAt(root, range.end);
  const r = document.createRange();
  r.setStart(sn, so);
  r.setEnd(en, eo);
  sel.removeAllRanges();
  sel.addRange(r);
}

export function staticRangeIn(root: HTMLElement, event: InputEvent): Range | null {
  const ranges = typeof event.getTargetRanges === "function" ? event.getTargetRanges() : [];
  const first = ranges[0];
  if (!first || !root.contains(first.startContainer) || !root.contains(first.endContainer)) return null;
  return { start: offsetIn(root, first.startContainer, first.startOffset), end: offsetIn(root, first.endContainer, first.endOffset) };
}
