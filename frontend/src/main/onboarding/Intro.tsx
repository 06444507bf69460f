import { useEffect, useRef, useState } from "react";
import { createLogger } from "../../shared/logger";
import { prefersReducedMotion } from "../../shared/viewAids";
import { INTRO_TUNING, revealDurationMs, runGlassReveal, type RevealResult } from "./glassReveal";
import { LOGO_BOTTOM_HALF, LOGO_TOP_HALF } from "./icons";

export const INTRO_SLIDE_MS = 640;
export const INTRO_HOLD_MS = 160;
export const INTRO_SHRINK_MS = 1100;
/** How long the intro lingers after the reveal reported its end. */
export const INTRO_AFTER_REVEAL_MS = 350;
export const INTRO_REDUCED_MS = 400;
/**
 * The latest the intro ends, by the clock: its whole timeline and five seconds more. Its animation
 * runs on animation frames, slower on a busy machine, and not at all once the page stops getting
 * them (a canvas that never reads as on screen, a stalled WebGL context): the intro then ends at
 * this bound rather than stay on its last frame.
 */
export const INTRO_LATEST_MS =
  INTRO_SLIDE_MS + INTRO_HOLD_MS + INTRO_SHRINK_MS + revealDurationMs(INTRO_TUNING) + INTRO_AFTER_REVEAL_MS + 5000;
const FINAL_SCALE = 88 / 64;

const log = createLogger("Onboarding");

const easeOutQuint = (t: number) => 1 - Math.pow(1 - t, 5);
const smootherstep = (t: number) => t * t * t * (t * (t * 6 - 15) + 10);

/** The mark's scale and the halves' vertical offset at a moment of the first phases. */
export function introMarkAt(ms: number, width: number, height: number): { scale: number; offset: number } {
  const startScale = 1.4 * Math.max(width / 52, height / 48);
  const startOffset = height / 2 + 4 * startScale + 8;
  if (ms < INTRO_SLIDE_MS) return { scale: startScale, offset: startOffset * (1 - easeOutQuint(ms / INTRO_SLIDE_MS)) };
  const shrinkAt = ms - INTRO_SLIDE_MS - INTRO_HOLD_MS;
  if (shrinkAt <= 0) return { scale: startScale, offset: 0 };
  const p = smootherstep(Math.min(1, shrinkAt / INTRO_SHRINK_MS));
  return { scale: startScale + (FINAL_SCALE - startScale) * p, offset: 0 };
}

function drawLogo(ctx: CanvasRenderingContext2D, size: number): void {
  ctx.clearRect(0, 0, size, size);
  ctx.save();
  // The mark fills its box the way the vector mark does at the end of the shrink.
  ctx.translate(size / 2, size / 2);
  ctx.scale(size / 64, size / 64);
  ctx.translate(-32, -32);
  ctx.fillStyle = "#000";
  ctx.fill(new Path2D(LOGO_TOP_HALF));
  ctx.fill(new Path2D(LOGO_BOTTOM_HALF));
  ctx.restore();
}

function inkColour(element: Element): string {
  const value = getComputedStyle(element).getPropertyValue("--pz-ink").trim();
  return /^#[0-9a-f]{6}$/i.test(value) ? value : "#17191c";
}

/**
 * The intro stage: the two halves of the mark slide together, hold, shrink, then the glass
 * reveal runs once; 350 ms after its end the intro is over. Under reduced motion the mark is
 * drawn in its final state and the intro ends after 400 ms.
 */
export function Intro({ leaving, onDone }: { leaving: boolean; onDone: () => void }) {
  const reduced = useRef(prefersReducedMotion()).current;
  const [phase, setPhase] = useState<"mark" | "reveal">(reduced ? "reveal" : "mark");
  const [result, setResult] = useState<RevealResult | null>(null);
  const stage = useRef<HTMLDivElement>(null);
  const top = useRef<SVGGElement>(null);
  const bottom = useRef<SVGGElement>(null);
  const canvas = useRef<HTMLCanvasElement>(null);
  const onDoneRef = useRef(onDone);
  onDoneRef.current = onDone;
  const finished = useRef(false);
  const done = useRef(() => {
    if (finished.current) return;
    finished.current = true;
    onDoneRef.current();
  });

  useEffect(() => {
    if (reduced) return;
    const timer = setTimeout(() => {
      if (finished.current) return;
      log.warn(`the intro's animation did not end within ${INTRO_LATEST_MS} ms; leaving it`);
      done.current();
    }, INTRO_LATEST_MS);
    return () => clearTimeout(timer);
  }, [reduced]);

  useEffect(() => {
    if (reduced) {
      const timer = setTimeout(() => done.current(), INTRO_REDUCED_MS);
      return () => clearTimeout(timer);
    }
    let frame = 0;
    let start: number | null = null;
    const step = (now: number) => {
      if (start === null) start = now;
      const ms = now - start;
      const el = stage.current;
      const { scale, offset } = introMarkAt(ms, el?.clientWidth || window.innerWidth, el?.clientHeight || window.innerHeight);
      const mark = top.current?.ownerSVGElement;
      if (mark) mark.style.transform = `scale(${scale / FINAL_SCALE})`;
      // Offsets are in screen pixels; the halves live in the mark's 64-unit grid.
      const units = offset / ((88 / 64) * (scale / FINAL_SCALE));
      top.current?.setAttribute("transform", `translate(0 ${-units})`);
      bottom.current?.setAttribute("transform", `translate(0 ${units})`);
      if (ms >= INTRO_SLIDE_MS + INTRO_HOLD_MS + INTRO_SHRINK_MS) {
        setPhase("reveal");
        return;
      }
      frame = requestAnimationFrame(step);
    };
    frame = requestAnimationFrame(step);
    return () => cancelAnimationFrame(frame);
  }, [reduced]);

  useEffect(() => {
    if (phase !== "reveal" || !canvas.current) return;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const stopReveal = runGlassReveal(canvas.current, {
      drawLogo,
      ink: stage.current ? inkColour(stage.current) : undefined,
      onEnd: (outcome) => {
        setResult(outcome);
        if (!reduced) timer = setTimeout(() => done.current(), INTRO_AFTER_REVEAL_MS);
      },
    });
    return () => {
      stopReveal();
      clearTimeout(timer);
    };
  }, [phase, reduced]);

  return (
    <div
      ref={stage}
      className="pz-ob-intro"
      data-phase={phase}
      data-reveal={result ?? undefined}
      data-leaving={leaving ? "true" : undefined}
      aria-hidden="true"
    >
      <svg
        className="pz-ob-intro-mark"
        width={88}
        height={88}
        viewBox="0 0 64 64"
        data-hidden={result === "complete" ? "true" : undefined}
        style={reduced ? undefined : { transform: "scale(10)" }}
      >
        <g ref={top}>
          <path d={LOGO_TOP_HALF} fill="currentColor" />
        </g>
        <g ref={bottom}>
          <path d={LOGO_BOTTOM_HALF} fill="currentColor" />
        </g>
      </svg>
      {phase === "reveal" && <canvas ref={canvas} className="pz-ob-reveal" width={280} height={280} data-result={result ?? undefined} />}
    </div>
  );
}
