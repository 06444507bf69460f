/**
 * Where a blank's pop-up goes: below the mark's last line box or above its first one, inside the
 * window with an 8 px margin; when it fits on neither side, the panel is asked for the missing
 * room on its room side and the pop-up is placed against that edge.
 */
export const POPUP_GAP = 8;
export const POPUP_MARGIN = 8;

export interface Box {
  left: number;
  top: number;
  bottom: number;
}

export interface Placement {
  left: number;
  top: number;
  side: "top" | "bottom";
  /** The room the panel should now give (the current room when nothing more is needed). */
  room: number;
}

export function placePopup(
  first: Box,
  last: Box,
  size: { width: number; height: number },
  windowSize: { width: number; height: number },
  roomSide: "above" | "below",
  room: number,
): Placement {
  const m = POPUP_MARGIN;
  const { width: w, height: h } = size;
  const { width: W, height: H } = windowSize;
  const left = Math.max(m, Math.min(W - w - m, last.left));
  const belowTop = last.bottom + POPUP_GAP;
  const fitsBelow = belowTop + h <= H - m;
  const aboveTop = first.top - POPUP_GAP - h;
  const fitsAbove = aboveTop >= m;
  if (fitsBelow && (roomSide === "below" || !fitsAbove || room === 0)) return { left, top: belowTop, side: "bottom", room };
  if (fitsAbove) return { left, top: aboveTop, side: "top", room };
  if (roomSide === "above") return { left, top: m, side: "top", room: room + Math.ceil(m - aboveTop) };
  return { left, top: belowTop, side: "bottom", room: room + Math.ceil(belowTop + h - (H - m)) };
}
