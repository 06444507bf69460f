/**
 * Shape motion of the voice surfaces (floating panel and pick window): animations of a surface
 * element between two shapes (width, height, corner radius), an appear animation from the dot, a
 * fold back into it, a dissolve, and the retargeting of a running morph.
 *
 * Every shape animation is marked "voice-shape"; starting one cancels the element's others, so at
 * most one runs per element. Under reduced motion nothing animates: morph and appear answer none
 * (the caller leaves the element at its final shape), fold and dissolve hide the element at once.
 */

export interface Shape {
  width: number;
  height: number;
  radius: number;
}

/** The small dot a surface appears from and folds back into. */
export const DOT_SHAPE: Readonly<Shape> = Object.freeze({ width: 30, height: 30, radius: 15 });

export const EASE_STANDARD = "cubic-bezier(.2, .8, .2, 1)";
export const EASE_EXIT = "cubic-bezier(.4, 0, .9, .4)";
export const EASE_LONG_MORPH = "cubic-bezier(.32, .72, 0, 1)";
export const EASE_DISSOLVE = "cubic-bezier(.3, 0, .2, 1)";

export const MORPH_MS = 240;
export const LONGEST_MORPH_MS = 360;
export const CONTENT_MS = 150;
export const CONTENT_DELAY_MS = 90;
export const FOLD_MS = 150;
export const DISSOLVE_MS = 420;
export const WINDOW_PADDING = 12;
export const SHAPE_ANIMATION_ID = "voice-shape";

/** True when the system asks for reduced motion. */
export function prefersReducedMotion(): boolean {
  if (typeof window === "undefined" || typeof window.matchMedia !== "function") return false;
  try {
    return window.matchMedia("(prefers-reduced-motion: reduce)").matches;
  } catch {
    return false;
  }
}

/** The element's current shape; the radius never exceeds half the height. */
export function measureShape(el: Element): Shape {
  const rect = el.getBoundingClientRect();
  const corner = parseFloat(getComputedStyle(el).borderTopLeftRadius) || 0;
  return { width: rect.width, height: rect.height, radius: Math.min(corner, rect.height / 2) };
}

/** Shapes closer than a pixel in size and half a pixel in radius count as the same. */
export function sameShape(a: Shape, b: Shape): boolean {
  return (
    Math.abs(a.width - b.width) < 1 && Math.abs(a.height - b.height) < 1 && Math.abs(a.radius - b.radius) < 0.5
  );
}

const px = (v: number) => `${Math.round(v * 100) / 100}px`;

/** The keyframe that draws a shape. */
export function shapeKeyframe(shape: Shape): Keyframe {
  return {
    width: px(shape.width),
    height: px(shape.height),
    minWidth: px(shape.width),
    minHeight: px(shape.height),
    maxWidth: "none",
    borderRadius: px(shape.radius),
  };
}

/** Duration and easing of a morph: longer, on the long-morph curve, for large width changes. */
export function morphTiming(from: Shape, to: Shape): { duration: number; easing: string } {
  const d = Math.abs(to.width - from.width);
  if (d < 120) return { duration: MORPH_MS, easing: EASE_STANDARD };
  const n = Math.min(1, (d - 120) / 360);
  return { duration: Math.round(MORPH_MS + n * (LONGEST_MORPH_MS - MORPH_MS)), easing: EASE_LONG_MORPH };
}

// The page keeps its own account of its shape animations instead of asking the document:
// getAnimations() gives every CSS transition and animation of the element (or the document) a
// script object, and WebKit keeps each such animation for the life of the page once it has one,
// so a page that asks at every change grows with every change. The element's current shape
// animation (a held fold or dissolve included) until it is cancelled or, not holding its end,
// finishes; and every shape animation that has neither finished nor been cancelled.
const shapeAnimationOf = new WeakMap<Element, Animation>();
const unsettledShapeAnimations = new Set<Animation>();

function shapeAnimations(el: Element): Animation[] {
  const animation = shapeAnimationOf.get(el);
  return animation ? [animation] : [];
}

/** Cancels the element's shape animations (a held fold or dissolve included). */
export function cancelShapeAnimations(el: Element): void {
  const animation = shapeAnimationOf.get(el);
  if (!animation) return;
  shapeAnimationOf.delete(el);
  unsettledShapeAnimations.delete(animation);
  animation.cancel();
}

/** True while a shape animation of the page runs or waits to start. */
export function anyShapeAnimationRunning(): boolean {
  for (const a of unsettledShapeAnimations) if (a.playState === "running" || a.pending) return true;
  return false;
}

// Lets an animation that is over go. WebKit keeps the script object of an animation for as long
// as the animation has a timeline, which a finished or cancelled one keeps: taken off its
// timeline, with its keyframes dropped, it is collected like any other object.
function release(animation: Animation): void {
  try {
    animation.effect = null;
  } catch {
    // Kept: the timeline is what matters.
  }
  try {
    (animation as { timeline: AnimationTimeline | null }).timeline = null;
  } catch {
    // An engine without a writable timeline collects the animation on its own.
  }
}

function holdsItsEnd(animation: Animation): boolean {
  const effect = animation.effect;
  if (!effect || typeof effect.getTiming !== "function") return false;
  const fill = effect.getTiming().fill;
  return fill === "forwards" || fill === "both";
}

function runShapeAnimation(
  el: Element,
  keyframes: Keyframe[],
  options: KeyframeAnimationOptions,
): Animation | null {
  if (typeof (el as HTMLElement).animate !== "function") return null;
  cancelShapeAnimations(el);
  try {
    const animation = (el as HTMLElement).animate(keyframes, options);
    animation.id = SHAPE_ANIMATION_ID;
    shapeAnimationOf.set(el, animation);
    unsettledShapeAnimations.add(animation);
    const settle = (event: Event) => {
      unsettledShapeAnimations.delete(animation);
      if (event.type !== "cancel" && holdsItsEnd(animation)) return;  // it holds its end until cancelled
      if (shapeAnimationOf.get(el) === animation) shapeAnimationOf.delete(el);
      animation.removeEventListener("finish", settle);
      animation.removeEventListener("cancel", settle);
      release(animation);
    };
    animation.addEventListener("finish", settle);
    animation.addEventListener("cancel", settle);
    return animation;
  } catch {
    return null;
  }
}

/** Undoes the at-once hiding of a fold or dissolve under reduced motion. */
export function clearFoldHide(el: Element): void {
  const style = (el as HTMLElement).style;
  if (style && style.opacity === "0") style.opacity = "";
}

/** Morphs the element from one shape to another; none under reduced motion or for the same shape. */
export function morphShape(el: Element, from: Shape, to: Shape): Animation | null {
  clearFoldHide(el);
  if (prefersReducedMotion() || sameShape(from, to)) {
    cancelShapeAnimations(el);
    return null;
  }
  const timing = morphTiming(from, to);
  return runShapeAnimation(el, [shapeKeyframe(from), shapeKeyframe(to)], timing);
}

/** Grows the element out of the dot into its shape; none under reduced motion. */
export function appearShape(el: Element, shape: Shape): Animation | null {
  clearFoldHide(el);
  if (prefersReducedMotion()) {
    cancelShapeAnimations(el);
    return null;
  }
  return runShapeAnimation(
    el,
    [
      { ...shapeKeyframe(DOT_SHAPE), opacity: 0, offset: 0 },
      { opacity: 1, offset: 0.4 },
      { ...shapeKeyframe(shape), opacity: 1, offset: 1 },
    ],
    { duration: MORPH_MS, easing: EASE_STANDARD },
  );
}

function settleWith(animation: Animation | null): Promise<void> {
  if (!animation) return Promise.resolve();
  return new Promise((resolve) => {
    animation.addEventListener("finish", () => resolve(), { once: true });
    animation.addEventListener("cancel", () => resolve(), { once: true });
  });
}

function hideAtOnce(el: Element): Promise<void> {
  cancelShapeAnimations(el);
  const style = (el as HTMLElement).style;
  if (style) style.opacity = "0";
  return Promise.resolve();
}

/**
 * Folds the element into the dot and holds it there. Resolves when the fold finishes or is
 * cancelled (a later shape animation cancels it).
 */
export function foldShape(el: Element, shape: Shape = measureShape(el)): Promise<void> {
  if (prefersReducedMotion()) return hideAtOnce(el);
  const animation = runShapeAnimation(
    el,
    [
      { ...shapeKeyframe(shape), opacity: 1, offset: 0 },
      { opacity: 1, offset: 0.35 },
      { ...shapeKeyframe(DOT_SHAPE), opacity: 0, offset: 1 },
    ],
    { duration: FOLD_MS, easing: EASE_EXIT, fill: "forwards" },
  );
  if (!animation) return hideAtOnce(el);
  return settleWith(animation);
}

/** Dissolves the element (fade, blur, shrink) and holds the end state; same rules as the fold. */
export function dissolveShape(el: Element): Promise<void> {
  if (prefersReducedMotion()) return hideAtOnce(el);
  const animation = runShapeAnimation(
    el,
    [
      { opacity: 1, filter: "blur(0px)", transform: "scale(1)" },
      { opacity: 0, filter: "blur(3px)", transform: "scale(.94)" },
    ],
    { duration: DISSOLVE_MS, easing: EASE_DISSOLVE, fill: "forwards" },
  );
  if (!animation) return hideAtOnce(el);
  return settleWith(animation);
}

/**
 * Points a running morph or appear at a new end shape without restarting it. Fails for anything
 * else, and so for a fold or dissolve, which hold their end state.
 */
export function retargetShape(animation: Animation | null | undefined, shape: Shape): boolean {
  if (!animation || animation.id !== SHAPE_ANIMATION_ID) return false;
  const effect = animation.effect;
  if (!(effect instanceof KeyframeEffect)) return false;
  const fill = effect.getTiming().fill;
  if (fill === "forwards" || fill === "both") return false;
  const frames = effect.getKeyframes();
  if (frames.length === 0) return false;
  const last = frames[frames.length - 1];
  const kept: Keyframe[] = frames.slice(0, -1).map((frame) => {
    const copy: Record<string, unknown> = { ...frame };
    delete copy.computedOffset;
    return copy as Keyframe;
  });
  const end: Keyframe = { ...shapeKeyframe(shape), offset: 1 };
  if (last.opacity !== undefined && last.opacity !== null) end.opacity = last.opacity;
  try {
    effect.setKeyframes([...kept, end]);
    return true;
  } catch {
    return false;
  }
}

/** The element's running (or about to run) shape animation, if any. */
export function runningShapeAnimation(el: Element): Animation | null {
  for (const a of shapeAnimations(el)) {
    if (a.playState === "running" || a.playState === "paused" || a.pending) return a;
  }
  return null;
}

/** True while a shape animation of the element runs. */
export function isShapeAnimating(el: Element): boolean {
  return shapeAnimations(el).some((a) => a.playState === "running" || a.pending);
}
