/**
 * The pick window's page: a bubble that offers another word for one word of the last dictation.
 * Right after an insertion (`post_insert`) it shows the word, up to three chips, a pen for typing
 * the spelling and a countdown; for a selection inside the last dictation it shows the in-place
 * picker with re-speak, describe, delete and the candidates the language model proposes.
 */
import { Check, Mic, PenLine, Pencil, Trash2, X } from "lucide-react";
import { useEffect, useLayoutEffect, useMemo, useRef, useSyncExternalStore, type CSSProperties } from "react";
import { useTranslation } from "react-i18next";
import { invoke, listen } from "../i18n/bridge";
import {
  appearShape,
  createWindowFitter,
  foldShape,
  measureShape,
  morphShape,
  prefersReducedMotion,
  recordClip,
  runningShapeAnimation,
  sameShape,
  type Shape,
  watchOutline,
} from "../voice";
import { PickController, type PickDeps } from "./pickController";
import { isPostInsert } from "./pickModel";

const swallowMouseDown = (event: { preventDefault(): void }) => event.preventDefault();

export function defaultPickDeps(): PickDeps {
  return {
    invoke: (cmd, args) => invoke(cmd, args),
    recordClip,
    now: () => performance.now(),
    setTimeout: (fn, ms) => setTimeout(fn, ms),
    clearTimeout: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
    reportFailure: (error) => console.error("[Pick] operation failed", error),
  };
}

export interface PickAppProps {
  controller?: PickController;
}

export function PickApp({ controller: given }: PickAppProps) {
  const { t } = useTranslation();
  const controller = useMemo(() => given ?? new PickController(defaultPickDeps()), [given]);
  const state = useSyncExternalStore(controller.subscribe, controller.getState);
  const { payload, status, note, candidates, folding, editing, inputText, receipt, listeningKind, level } = state;

  const bubbleRef = useRef<HTMLDivElement>(null);
  const bodyRef = useRef<HTMLDivElement>(null);
  const barRef = useRef<HTMLElement>(null);
  const inputRef = useRef<HTMLInputElement>(null);
  const lastMeasure = useRef<Shape | null>(null);

  const fitter = useMemo(
    () => createWindowFitter((size) => void invoke("pelzan_pick_resize", { ...size }).catch(() => {})),
    [],
  );

  controller.view = {
    fold: () => (bubbleRef.current ? foldShape(bubbleRef.current) : Promise.resolve()),
    resetFitter: () => {
      fitter.reset();
      lastMeasure.current = null;
    },
  };

  // Openings and folds from the native side, and the opening that may already be shown.
  useEffect(() => {
    let alive = true;
    const stops: (() => void)[] = [];
    const on = (name: string, handler: (payload: unknown) => void) =>
      listen(name, (event) => handler(event.payload)).then(
        (stop) => (alive ? stops.push(stop) : stop()),
        (error) => console.error(`[Pick] Failed to listen ${name}:`, error),
      );
    void Promise.all([
      on("pelzan-pick-open", (payload) => void controller.open(payload)),
      on("pelzan-pick-fold", (payload) => void controller.fold(payload)),
    ]).then(() => {
      if (!alive) return;
      invoke("pelzan_get_pick").then(
        (payload) => alive && void controller.open(payload),
        () => {},
      );
    });
    const stopAll = () => {
      alive = false;
      for (const stop of stops.splice(0)) stop();
    };
    window.addEventListener("pagehide", stopAll);
    return () => {
      window.removeEventListener("pagehide", stopAll);
      stopAll();
    };
  }, [controller]);

  // The bubble's outline, for a window that is cut to it.
  useEffect(() => {
    const root = document.getElementById("root") ?? document.body;
    const watch = watchOutline(root, { pieces: ".pick-bubble", ignore: ".pick-bar" });
    return () => watch?.stop();
  }, []);

  // Window fitting: for each opening, follow the size of the bubble's body.
  const seq = payload?.seq;
  useLayoutEffect(() => {
    const body = bodyRef.current;
    const bubble = bubbleRef.current;
    if (seq === undefined || !body || !bubble) return;
    lastMeasure.current = null;
    const measure = () => {
      const rect = body.getBoundingClientRect();
      const corner = parseFloat(getComputedStyle(bubble).borderTopLeftRadius) || 0;
      const shape = { width: rect.width, height: rect.height, radius: Math.min(corner, rect.height / 2) };
      const previous = lastMeasure.current;
      if (previous && sameShape(previous, shape)) return;
      fitter.fit({ width: shape.width, height: shape.height });
      if (!previous) appearShape(bubble, shape);
      else morphShape(bubble, runningShapeAnimation(bubble) ? measureShape(bubble) : previous, shape);
      lastMeasure.current = shape;
    };
    if (typeof ResizeObserver !== "function") {
      measure();
      return;
    }
    const observer = new ResizeObserver(measure);
    observer.observe(body);
    return () => observer.disconnect();
  }, [seq, fitter]);

  // Countdown of a post-insert opening; the pointer over the bubble pauses it.
  const post = payload ? isPostInsert(payload) : false;
  const counting = post && status === "idle" && !editing && !receipt && !folding;
  useEffect(() => {
    if (!counting || !payload) return;
    const length = controller.countdownMs();
    let remaining = length;
    let last: number | null = null;
    const draw = () => {
      if (barRef.current) barRef.current.style.transform = `scaleX(${(Math.max(0, remaining) / length).toFixed(4)})`;
    };
    draw();
    let frame = requestAnimationFrame(function step(now) {
      if (last !== null && !controller.isPointerOver) remaining -= now - last;
      last = now;
      draw();
      if (remaining <= 0) {
        controller.close();
        return;
      }
      frame = requestAnimationFrame(step);
    });
    return () => cancelAnimationFrame(frame);
  }, [counting, payload, controller]);

  // The custom input takes the focus, its text selected, on the frame after it opens.
  useEffect(() => {
    if (!editing) return;
    const frame = requestAnimationFrame(() => {
      inputRef.current?.focus();
      inputRef.current?.select();
    });
    return () => cancelAnimationFrame(frame);
  }, [editing]);

  if (!payload) return null;

  const busy = status !== "idle";
  const noteText = note ? t(note.key, note.params) : "";
  const reduced = prefersReducedMotion();

  const bubbleProps = {
    ref: bubbleRef,
    className: "pick-bubble",
    role: "dialog",
    "aria-label": t("pick.title"),
    "data-layout": post ? "post" : "inplace",
    "data-above": payload.above ? "true" : "false",
    "data-receipt": receipt !== null ? "true" : "false",
    "data-testid": "pick-bubble",
    onPointerEnter: () => controller.setPointerOver(true),
    onPointerLeave: () => controller.setPointerOver(false),
  };
  const bodyClass = `pick-body ${folding ? "voice-content-out" : "voice-content-in"}`;

  if (post) {
    return (
      <div {...bubbleProps}>
        <div ref={bodyRef} key={payload.seq} className={bodyClass}>
          <div className="pick-row">
            {receipt !== null ? (
              <span className="pick-receipt" data-testid="pick-receipt">
                <Check size={14} aria-hidden="true" />
                {t("pick.savedReceipt", { word: receipt })}
              </span>
            ) : editing ? (
              <>
                <input
                  ref={inputRef}
                  className="pick-input"
                  value={inputText}
                  placeholder={t("pick.inputPlaceholder")}
                  onChange={(e) => controller.setInputText(e.target.value)}
                  onKeyDown={(e) => {
                    if (e.key === "Enter") {
                      e.preventDefault();
                      controller.confirmInput();
                    } else if (e.key === "Escape") {
                      e.preventDefault();
                      controller.closeInput();
                    }
                  }}
                />
                <button type="button" className="pick-confirm" onClick={() => controller.confirmInput()}>
                  {t("pick.confirm")}
                </button>
                <button
                  type="button"
                  className="pick-icon"
                  title={t("pick.close")}
                  aria-label={t("pick.close")}
                  onClick={() => controller.closeInput()}
                >
                  <X size={14} aria-hidden="true" />
                </button>
              </>
            ) : (
              <>
                <span className="pick-word" title={payload.selected}>
                  {payload.selected}
                </span>
                <span className="pick-arrow" aria-hidden="true">
                  →
                </span>
                {status === "loading" && <span className="pick-loading">{t("pick.loading")}</span>}
                {candidates.map((candidate, index) => (
                  <button
                    key={`${index}:${candidate}`}
                    type="button"
                    className="pick-chip"
                    disabled={busy}
                    onMouseDown={swallowMouseDown}
                    onClick={() => void controller.apply(candidate, "candidate_pick", index)}
                  >
                    {candidate}
                  </button>
                ))}
                <button
                  type="button"
                  className="pick-icon"
                  title={t("pick.customEdit")}
                  aria-label={t("pick.customEdit")}
                  disabled={busy}
                  onMouseDown={swallowMouseDown}
                  onClick={() => controller.openInput()}
                >
                  <Pencil size={14} aria-hidden="true" />
                </button>
                <button
                  type="button"
                  className="pick-icon"
                  title={t("pick.close")}
                  aria-label={t("pick.close")}
                  onMouseDown={swallowMouseDown}
                  onClick={() => controller.close()}
                >
                  <X size={14} aria-hidden="true" />
                </button>
              </>
            )}
          </div>
          {receipt === null && (
            <div className="pick-bar" aria-hidden="true">
              <i ref={barRef} />
            </div>
          )}
          {note && !editing && receipt === null && <div className="pick-post-note">{noteText}</div>}
        </div>
      </div>
    );
  }

  const listening = status === "listening";
  const statusKey =
    status === "loading"
      ? "pick.loading"
      : status === "listening"
        ? "pick.listening"
        : status === "transcribing"
          ? "pick.transcribing"
          : status === "applying"
            ? "pick.applying"
            : "pick.choose";
  const statusText = candidates.length > 0 ? (note ? noteText : t(statusKey)) : note ? "" : t(statusKey);
  const signal = listening ? "var(--voice-rec)" : busy ? "var(--voice-working)" : "var(--voice-accent)";
  const voiceDisabled = (kind: "respeak" | "describe") =>
    status === "loading" ||
    status === "transcribing" ||
    status === "applying" ||
    (listening && listeningKind !== kind);
  const micScale = listening && listeningKind === "respeak" && !reduced ? 1 + Math.min(1, level * 25) * 0.35 : 1;

  return (
    <div {...bubbleProps}>
      <div ref={bodyRef} key={payload.seq} className={bodyClass}>
        <div className="pick-head">
          <span
            className="voice-status-dot"
            data-speaking={listening ? "true" : "false"}
            style={{ "--voice-dot": signal } as CSSProperties}
          />
          <span className="pick-selected" title={payload.selected}>
            {payload.selected}
          </span>
          <span className="pick-status" data-note={candidates.length > 0 && note ? "true" : "false"}>
            {statusText}
          </span>
          <button
            type="button"
            className="pick-icon"
            data-testid="pick-respeak"
            title={t(listening && listeningKind === "respeak" ? "pick.stop" : "pick.respeak")}
            aria-label={t(listening && listeningKind === "respeak" ? "pick.stop" : "pick.respeak")}
            data-active={listening && listeningKind === "respeak" ? "true" : "false"}
            disabled={voiceDisabled("respeak")}
            onClick={() => void controller.voice("respeak")}
          >
            <Mic size={15} aria-hidden="true" style={{ transform: `scale(${micScale.toFixed(3)})` }} />
          </button>
          <button
            type="button"
            className="pick-icon"
            data-testid="pick-describe"
            title={t(listening && listeningKind === "describe" ? "pick.stop" : "pick.describeHint")}
            aria-label={t(listening && listeningKind === "describe" ? "pick.stop" : "pick.describe")}
            data-active={listening && listeningKind === "describe" ? "true" : "false"}
            disabled={voiceDisabled("describe")}
            onClick={() => void controller.voice("describe")}
          >
            <PenLine size={15} aria-hidden="true" />
          </button>
          <button
            type="button"
            className="pick-icon"
            title={t("pick.delete")}
            aria-label={t("pick.delete")}
            disabled={status !== "idle"}
            onClick={() => void controller.apply("", "delete", -1)}
          >
            <Trash2 size={15} aria-hidden="true" />
          </button>
          <button
            type="button"
            className="pick-icon"
            title={t("pick.close")}
            aria-label={t("pick.close")}
            onClick={() => controller.close()}
          >
            <X size={15} aria-hidden="true" />
          </button>
        </div>
        <div className="pick-candidates">
          {candidates.length === 0 && note ? (
            <span className="pick-candidates-note">{noteText}</span>
          ) : candidates.length === 0 ? (
            [52, 52, 66].map((width, index) => (
              <span
                key={index}
                className="pick-placeholder voice-content-in"
                style={{ width, animationDelay: `${index * 120}ms` }}
              />
            ))
          ) : (
            candidates.map((candidate, index) => (
              <button
                key={`${index}:${candidate}`}
                type="button"
                className="pick-candidate voice-content-in"
                data-first={index === 0 ? "true" : "false"}
                style={{ animationDelay: `${index * 60}ms` }}
                disabled={busy}
                onClick={() => void controller.apply(candidate, "candidate_pick", index)}
              >
                {candidate}
              </button>
            ))
          )}
        </div>
      </div>
    </div>
  );
}
