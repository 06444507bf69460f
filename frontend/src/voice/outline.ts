/**
 * The outline of what a voice surface draws, told to its native window. A window that cannot be
 * see-through (an X desktop without a compositing manager) is cut to this outline, so that only
 * the capsule, card or bubble shows and the desktop beneath the rest of the window stays visible.
 *
 * The outline is the boxes of the surface's drawn elements, each a rounded rectangle in window
 * pixels. It is measured when the layout may have changed (sizes, the page's own attributes, the
 * window's size, CSS animations and transitions starting or ending) and, while a shape animation
 * runs, on every frame; it is sent only when it differs from the last one sent.
 */
import { nativeBridge } from "../bridge/transport";
import { anyShapeAnimationRunning } from "./motion";

export interface OutlinePiece {
  x: number;
  y: number;
  width: number;
  height: number;
  radius: number;
}

/** Below this opacity an element counts as not drawn. */
const DRAWN_OPACITY = 0.02;

function drawnOpacity(el: Element): number {
  let opacity = 1;
  for (let node: Element | null = el; node; node = node.parentElement) {
    const value = parseFloat(getComputedStyle(node).opacity);
    if (Number.isFinite(value)) opacity *= value;
    if (opacity < DRAWN_OPACITY) return 0;
  }
  return opacity;
}

const round2 = (v: number) => Math.round(v * 100) / 100;

/** The drawn elements among those `selector` matches in `root`, as outline pieces. */
export function measureOutline(root: ParentNode, selector: string): OutlinePiece[] {
  const pieces: OutlinePiece[] = [];
  for (const el of Array.from(root.querySelectorAll(selector))) {
    const box = el.getBoundingClientRect();
    if (box.width <= 0 || box.height <= 0) continue;
    const style = getComputedStyle(el);
    if (style.visibility === "hidden" || style.display === "none") continue;
    if (drawnOpacity(el) === 0) continue;
    const corner = parseFloat(style.borderTopLeftRadius) || 0;
    pieces.push({
      x: round2(box.x),
      y: round2(box.y),
      width: round2(box.width),
      height: round2(box.height),
      radius: round2(Math.max(0, Math.min(corner, box.width / 2, box.height / 2))),
    });
  }
  return pieces;
}

/** Outlines that cover the same whole pixels count as the same. */
export function outlineKey(pieces: OutlinePiece[]): string {
  return pieces.map((p) => [p.x, p.y, p.width, p.height, p.radius].map(Math.round).join(",")).join(";");
}

export interface OutlineReporterDeps {
  measure(): OutlinePiece[];
  send(pieces: OutlinePiece[]): void;
  /** True while the outline changes by itself from frame to frame (a shape animation). */
  animating(): boolean;
  frame?(callback: () => void): number;
  cancelFrame?(handle: number): void;
}

export interface OutlineReporter {
  /** Measures on the next frame (and on every frame after it while animating); sends on change. */
  schedule(): void;
  stop(): void;
}

export function createOutlineReporter(deps: OutlineReporterDeps): OutlineReporter {
  const frame = deps.frame ?? ((cb: () => void) => requestAnimationFrame(cb));
  const cancelFrame = deps.cancelFrame ?? ((h: number) => cancelAnimationFrame(h));
  let pending: number | null = null;
  let lastKey: string | null = null;
  let stopped = false;
  const run = () => {
    pending = null;
    if (stopped) return;
    const pieces = deps.measure();
    const key = outlineKey(pieces);
    if (key !== lastKey) {
      lastKey = key;
      deps.send(pieces);
    }
    if (deps.animating()) pending = frame(run);
  };
  return {
    schedule() {
      if (stopped || pending !== null) return;
      pending = frame(run);
    },
    stop() {
      stopped = true;
      if (pending !== null) cancelFrame(pending);
      pending = null;
    },
  };
}

export interface OutlineWatchOptions {
  /** The drawn elements of the surface. */
  pieces: string;
  /** Elements whose own changes never move the outline (a level meter written per frame). */
  ignore?: string;
}


/**
 * Tells the native window the outline of `root`'s surface from now on. Answers a reporter whose
 * schedule() the page calls when it starts a shape animation; none outside the application's
 * window, or where the window takes no outline.
 */
export function watchOutline(root: HTMLElement, options: OutlineWatchOptions): OutlineReporter | null {
  const bridge = nativeBridge() as { outline?: (pieces: OutlinePiece[]) => Promise<unknown> } | undefined;
  const outline = bridge?.outline;
  if (typeof outline !== "function") return null;
  const doc = root.ownerDocument;
  const reporter = createOutlineReporter({
    measure: () => measureOutline(doc, options.pieces),
    send: (pieces) => {
      // A window that takes no outline says so; the page stops measuring for it.
      outline.call(bridge, pieces).catch(() => reporter.stop());
    },
    animating: anyShapeAnimationRunning,
  });
  const schedule = () => reporter.schedule();
  const ignored = (node: Node) => {
    const el = node instanceof Element ? node : node.parentElement;
    return !!(options.ignore && el && el.closest(options.ignore));
  };

  const resize = typeof ResizeObserver === "function" ? new ResizeObserver(schedule) : null;
  const observeSizes = () => {
    if (!resize) return;
    resize.disconnect();
    resize.observe(root);
    for (const el of Array.from(doc.querySelectorAll(options.pieces))) resize.observe(el);
  };
  const mutations =
    typeof MutationObserver === "function"
      ? new MutationObserver((records) => {
          if (records.every((r) => ignored(r.target))) return;
          if (records.some((r) => r.type === "childList")) observeSizes();
          schedule();
        })
      : null;
  observeSizes();
  mutations?.observe(root, { subtree: true, childList: true, attributes: true, characterData: true });
  const events = ["animationstart", "animationend", "animationcancel", "transitionrun", "transitionend", "transitioncancel"];
  const onEvent = (event: Event) => {
    if (event.target instanceof Node && ignored(event.target)) return;
    schedule();
  };
  for (const name of events) root.addEventListener(name, onEvent, true);
  const view = doc.defaultView;
  view?.addEventListener("resize", schedule);
  schedule();
  return {
    schedule,
    stop() {
      reporter.stop();
      resize?.disconnect();
      mutations?.disconnect();
      for (const name of events) root.removeEventListener(name, onEvent, true);
      view?.removeEventListener("resize", schedule);
    },
  };
}
