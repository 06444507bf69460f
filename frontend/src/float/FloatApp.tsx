/**
 * The floating panel's page: a pill that shows the state of the current dictation (listening with
 * a live level meter, working, inserting, copied, an error, a request to sign in) and hosts the
 * review card. It owns no dictation logic: it renders what the native side and the main window's
 * dictation controller tell it, sizes and places its own window, and lets the user drag it, reset
 * its position, open sign-in and dismiss errors.
 */
import { useCallback, useEffect, useLayoutEffect, useReducer, useRef, useState } from "react";
import { flushSync } from "react-dom";
import { useTranslation } from "react-i18next";
import { invoke } from "../bridge/core";
import { listen } from "../i18n/bridge";
import { isLlmUnconfigured } from "../shared/errors";
import { createLogger, errorText } from "../shared/logger";
import {
  appearShape,
  cancelShapeAnimations,
  clearFoldHide,
  createWindowFitter,
  dissolveShape,
  foldShape,
  isShapeAnimating,
  measureShape,
  morphShape,
  prefersReducedMotion,
  retargetShape,
  runningShapeAnimation,
  type OutlineReporter,
  type Shape,
  watchOutline,
} from "../voice";
import { FeedForwardIntent } from "./feedforward";
import { Glow, useColorScheme } from "./Glow";
import {
  INITIAL_PANEL,
  METER_WEIGHTS,
  barHeight,
  cueFor,
  cueText,
  errorDismissMs,
  errorLabelKey,
  errorNoteKey,
  levelFromRms,
  panelView,
  panelWindowSize,
  reducePanel,
  smoothLevel,
  type PanelError,
  type PanelView,
  type ReviewPayload,
  type VoiceModeCue,
} from "./panelModel";
import { CARD_HOLD_EVENT, type ReviewCardComponent } from "./ReviewCardHost";
import { usePanelDrag } from "./usePanelDrag";

const log = createLogger("FloatPanel");

export const FOLD_HIDE_MS = 150;
export const DISSOLVE_HIDE_MS = 420;
export const SIGNIN_TIMEOUT_MS = 2600;
export const LEVEL_FRESH_MS = 200;
const CARD_LEAVE_MS = 90;
const REVEAL_FALLBACK_MS = 500;
const REVEAL_GHOST_MS = 150;
const GLOW_STRENGTH = 0.72;

interface FloatPanelUpdate {
  visible?: boolean;
  status?: string;
  session?: number;
}

interface Reveal {
  generation: number;
  wasVisible: boolean;
  routed: boolean;
}

// What the panel draws: the capsule or card, the fading copies of a pill or card, the error
// note and the blank pop-ups. The glow and the shadow are left out: a window that is cut to this
// outline has no see-through pixels to draw them with.
const OUTLINE_PIECES = ".float-shell, .float-ghost > *, .float-card-leaving, .float-note, .float-popups > *";
// Written on every frame without moving the outline.
const OUTLINE_IGNORED = ".float-meter, .float-glow";

const outlineRadius = (view: PanelView) => (view === "review" ? 12 : view === "error" ? 20 : 15);

export interface FloatAppProps {
  /** The review card drawn in the `review` view. */
  ReviewCard: ReviewCardComponent;
}

export function FloatApp({ ReviewCard }: FloatAppProps) {
  const { t } = useTranslation();
  const scheme = useColorScheme();
  const [record, dispatch] = useReducer(reducePanel, INITIAL_PANEL);
  const [speaking, setSpeaking] = useState(false);
  const [warming, setWarming] = useState(false);
  const [hiding, setHiding] = useState(false);
  const [completed, setCompleted] = useState(false);
  const [reviewClosed, setReviewClosed] = useState(false);
  const [dissolve, setDissolve] = useState(false);
  const [cue, setCue] = useState<VoiceModeCue | null>(null);
  // Content grows downward when the panel sits below its anchor (feed-forward layout).
  const [below, setBelow] = useState(false);
  const [, feedForwardChanged] = useReducer((n: number) => n + 1, 0);
  const feedForward = useRef<FeedForwardIntent | null>(null);
  if (!feedForward.current) {
    feedForward.current = new FeedForwardIntent(
      (args) => void invoke("pelzan_ff_update", args).catch(() => {}),
      feedForwardChanged,
    );
  }
  const ffContext = feedForward.current.context;
  const [veiled, setVeiled] = useState(false);
  const [settled, setSettled] = useState(false);
  const [leavingCard, setLeavingCard] = useState<ReviewPayload | null>(null);
  const [room, setRoom] = useState(0);
  const [popupLayer, setPopupLayer] = useState<HTMLDivElement | null>(null);

  const view = panelView(record);
  const optionsShown = ffContext !== null && view === "listening";
  const layoutKey = `${view}|${view === "error" ? record.error?.error ?? "" : ""}|${optionsShown ? 1 : 0}`;

  const rootRef = useRef<HTMLDivElement>(null);
  const shellRef = useRef<HTMLDivElement>(null);
  const cardRef = useRef<HTMLDivElement>(null);
  const glowRef = useRef<HTMLDivElement>(null);
  const ghostRef = useRef<HTMLDivElement>(null);
  const statusRef = useRef<HTMLDivElement>(null);
  const bars = useRef<(HTMLElement | null)[]>([]);

  // Mirrors of the state for event handlers, observers and the frame loop.
  const recordRef = useRef(record);
  const viewRef = useRef(view);
  const hidingRef = useRef(hiding);
  const warmingRef = useRef(warming);
  const speakingRef = useRef(speaking);
  const veiledRef = useRef(veiled);
  recordRef.current = record;
  viewRef.current = view;
  hidingRef.current = hiding;
  warmingRef.current = warming;
  speakingRef.current = speaking;
  veiledRef.current = veiled;

  const level = useRef<{ value: number; at: number } | null>(null);
  const session = useRef<number | undefined>(undefined);
  const pendingHide = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const cardEventSeen = useRef(false);
  const cardGeneration = useRef(0);
  const reveal = useRef<Reveal | null>(null);
  const revealFallback = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const lastShape = useRef<Shape | null>(null);
  const wasHiding = useRef(false);
  const morphTarget = useRef<Shape | null>(null);
  const pillClone = useRef<Node | null>(null);
  const prevView = useRef<PanelView>("hidden");
  const signinTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const leavingCopy = useRef<Node | null>(null);
  const leavingRef = useRef<HTMLDivElement>(null);

  const outline = useRef<OutlineReporter | null>(null);
  useEffect(() => {
    const root = rootRef.current;
    if (!root) return;
    const watch = watchOutline(root, { pieces: OUTLINE_PIECES, ignore: OUTLINE_IGNORED });
    outline.current = watch;
    return () => {
      watch?.stop();
      outline.current = null;
    };
  }, []);

  const fitter = useRef(
    createWindowFitter(({ width, height }) => {
      invoke("pelzan_surface_resize", { width, height }).catch((error) =>
        log.error(`Failed to resize surface: ${errorText(error)}`),
      );
    }),
  );

  const cancelPendingHide = useCallback(() => {
    if (pendingHide.current !== undefined) clearTimeout(pendingHide.current);
    pendingHide.current = undefined;
  }, []);

  const applyReviewLoad = useCallback(
    (payload: ReviewPayload) => {
      cancelPendingHide();
      setHiding(false);
      dispatch({ type: "review-load", payload });
      invoke("pelzan_card_focus").catch((error) => log.error(`Failed to focus the card: ${errorText(error)}`));
    },
    [cancelPendingHide],
  );

  // ---- events -------------------------------------------------------------------------------
  useEffect(() => {
    let alive = true;
    const stops: (() => void)[] = [];
    const on = async <T,>(name: string, handler: (payload: T) => void) => {
      try {
        const stop = await listen<T>(name, (event) => handler(event.payload));
        if (alive) stops.push(stop);
        else stop();
      } catch (error) {
        log.error(`Failed to listen ${name}: ${errorText(error)}`);
      }
    };

    const subscriptions = [
      on<FloatPanelUpdate | null>("float-panel-update", (payload) => {
        const state = payload ?? {};
        cancelPendingHide();
        setHiding(false);
        setCompleted(false);
        setReviewClosed(false);
        dispatch({ type: "update", visible: state.visible, status: state.status });
        if (state.status === "recording") session.current = typeof state.session === "number" ? state.session : undefined;
        else setSpeaking(false);
      }),
      on<{ reason?: string } | null>("float-panel-hide", (payload) => {
        const reason = payload?.reason;
        const dissolving = reason === "empty-recognition";
        cancelPendingHide();
        setHiding(true);
        setCompleted(reason === "workflow-complete" || reason === "review-closed");
        setReviewClosed(reason === "review-closed");
        setDissolve(dissolving);
        pendingHide.current = setTimeout(
          () => {
            pendingHide.current = undefined;
            dispatch({ type: "hide" });
            setSpeaking(false);
            setWarming(false);
            setHiding(false);
            setCompleted(false);
            setDissolve(false);
          },
          dissolving ? DISSOLVE_HIDE_MS : FOLD_HIDE_MS,
        );
      }),
      on<{ isVoice?: boolean } | null>("vad-status", (payload) => setSpeaking(payload?.isVoice === true)),
      on<number>("voice-level", (payload) => {
        level.current = { value: levelFromRms(Number(payload)), at: performance.now() };
      }),
      on("microphone-initializing", () => setWarming(true)),
      on("recording-started", () => setWarming(false)),
      on<VoiceModeCue | null>("pelzan-voice-mode", (payload) => setCue(cueFor(payload))),
      on<PanelError | null>("llm-error", (payload) => {
        if (!payload || typeof payload.error !== "string") return;
        if (isLlmUnconfigured(payload.error)) return;
        cancelPendingHide();
        setHiding(false);
        dispatch({ type: "error", payload: { ...payload } });
      }),
      on<ReviewPayload>("pelzan-review-load", (payload) => {
        cardEventSeen.current = true;
        if (payload && typeof payload === "object") applyReviewLoad(payload);
      }),
      on<unknown>("pelzan-clipboard-copied", (payload) => {
        cancelPendingHide();
        setHiding(false);
        const warning = payload === "uncertain" ? "uncertain" : "notInserted";
        log.info(`clipboard notice shown: ${warning}`);
        dispatch({ type: "copied", warning });
      }),
      on<unknown>("ff-open", (payload) => feedForward.current?.open(payload)),
      on("ff-end", () => feedForward.current?.end()),
      on("ff-close", () => {}),
      // A dictation hold while a card is open goes to the card (it records and revises itself).
      on<unknown>("pelzan-card-hold", (payload) => {
        window.dispatchEvent(new CustomEvent(CARD_HOLD_EVENT, { detail: payload ?? null }));
      }),
      on("pelzan-review-close", () => {
        cardEventSeen.current = true;
        cardGeneration.current++;
        reveal.current = null;
        clearTimeout(revealFallback.current);
        setVeiled(false);
        const card = recordRef.current.review;
        if (card) {
          // The leaving card is a still copy of the card as it was drawn, not a second live card.
          leavingCopy.current = cardRef.current?.cloneNode(true) ?? null;
          setLeavingCard(card);
          setTimeout(() => setLeavingCard((shown) => (shown === card ? null : shown)), CARD_LEAVE_MS);
        }
        dispatch({ type: "review-close" });
      }),
    ];

    void Promise.all(subscriptions).then(async () => {
      if (!alive) return;
      invoke<unknown>("pelzan_ff_context")
        .then((context) => {
          if (alive) feedForward.current?.startup(context);
        })
        .catch(() => {});
      try {
        const payload = await invoke<ReviewPayload | null>("pelzan_get_review");
        if (alive && payload && typeof payload === "object" && !cardEventSeen.current) applyReviewLoad(payload);
      } catch {
        // No card is open, or the native side cannot say; events will tell.
      }
    });

    const stopAll = () => {
      alive = false;
      for (const stop of stops.splice(0)) stop();
    };
    window.addEventListener("pagehide", stopAll);
    return () => {
      window.removeEventListener("pagehide", stopAll);
      stopAll();
      cancelPendingHide();
    };
  }, [applyReviewLoad, cancelPendingHide]);

  // ---- window size --------------------------------------------------------------------------
  const finishReveal = useCallback((generation: number) => {
    const current = reveal.current;
    if (!current || current.generation !== generation || cardGeneration.current !== generation) return;
    reveal.current = null;
    clearTimeout(revealFallback.current);
    flushSync(() => setVeiled(false));
    const shell = shellRef.current;
    if (shell) runningShapeAnimation(shell)?.play();
    const ghost = ghostRef.current;
    const clone = pillClone.current;
    if (current.wasVisible && ghost && clone && !prefersReducedMotion()) {
      const copy = clone.cloneNode(true);
      ghost.replaceChildren(copy);
      setTimeout(() => {
        if (ghost.firstChild === copy) ghost.replaceChildren();
      }, REVEAL_GHOST_MS);
    }
    measureRef.current();
  }, []);

  const measureRef = useRef<() => void>(() => {});
  const measureWindow = useCallback(() => {
    const root = rootRef.current;
    const shell = shellRef.current;
    if (!root || !shell) return;
    const currentView = viewRef.current;
    if (hidingRef.current || currentView === "hidden") return;
    let height = root.scrollHeight;
    const target = morphTarget.current;
    if (target && isShapeAnimating(shell)) height += target.height - shell.getBoundingClientRect().height;
    const size = panelWindowSize(currentView, height);
    const pendingReveal = reveal.current;
    if (currentView === "review" && pendingReveal && !pendingReveal.routed) {
      pendingReveal.routed = true;
      const generation = pendingReveal.generation;
      const before = { width: window.innerWidth, height: window.innerHeight };
      requestAnimationFrame(() => {
        if (cardGeneration.current !== generation) return;
        fitter.current.fit(size, 0);
        let frames = 0;
        const check = () => {
          if (cardGeneration.current !== generation) return;
          const w = window.innerWidth;
          const h = window.innerHeight;
          const reached = Math.abs(w - size.width) <= 1.5 && Math.abs(h - size.height) <= 1.5;
          const moved = Math.abs(w - before.width) > 1.5 || Math.abs(h - before.height) > 1.5;
          if (reached || moved || frames >= 3) finishReveal(generation);
          else {
            frames++;
            requestAnimationFrame(check);
          }
        };
        requestAnimationFrame(check);
      });
      return;
    }
    if (pendingReveal && currentView === "review") return;
    fitter.current.fit(size, 0);
  }, [finishReveal]);
  measureRef.current = measureWindow;

  useEffect(() => {
    const root = rootRef.current;
    if (!root) return;
    const resize = typeof ResizeObserver === "function" ? new ResizeObserver(() => measureWindow()) : null;
    const observeAll = () => {
      if (!resize) return;
      resize.disconnect();
      resize.observe(root);
      for (const child of Array.from(root.children)) resize.observe(child);
      if (cardRef.current) resize.observe(cardRef.current);
    };
    observeAll();
    const mutations =
      typeof MutationObserver === "function"
        ? new MutationObserver(() => {
            observeAll();
            measureWindow();
          })
        : null;
    mutations?.observe(root, { childList: true, subtree: true, characterData: true });
    return () => {
      resize?.disconnect();
      mutations?.disconnect();
    };
  }, [measureWindow]);

  // ---- view changes: card reveal, timing log, fitter reset ------------------------------------
  useLayoutEffect(() => {
    const previous = prevView.current;
    prevView.current = view;
    if (view === previous) return;
    if (view === "hidden") fitter.current.reset();
    if (view === "review" && previous !== "review") {
      const generation = ++cardGeneration.current;
      reveal.current = { generation, wasVisible: previous !== "hidden", routed: false };
      setSettled(false);
      setVeiled(true);
      veiledRef.current = true;
      clearTimeout(revealFallback.current);
      revealFallback.current = setTimeout(() => {
        if (cardGeneration.current !== generation) return;
        reveal.current = null;
        flushSync(() => setVeiled(false));
        const shell = shellRef.current;
        if (shell) runningShapeAnimation(shell)?.play();
        measureRef.current();
      }, REVEAL_FALLBACK_MS);
    }
    if (view !== "review") setSettled(false);
    if (view === "listening") {
      let second = 0;
      const first = requestAnimationFrame(() => {
        second = requestAnimationFrame(() => {
          log.info(`[voice-timing] session=${session.current ?? "none"} event=pill_frame at_ms=${Date.now()}`);
        });
      });
      return () => {
        cancelAnimationFrame(first);
        cancelAnimationFrame(second);
      };
    }
  }, [view]);

  useEffect(() => {
    if (view !== "review" && !leavingCard) setRoom(0);
  }, [view, leavingCard]);

  // The feed-forward layout: below while a context says so; kept while visible, reset when hidden.
  useEffect(() => {
    if (view === "hidden") setBelow(false);
    else if (ffContext) setBelow(ffContext.below === true);
  }, [view, ffContext]);

  useLayoutEffect(() => {
    const host = leavingRef.current;
    const copy = leavingCopy.current;
    if (!host || !leavingCard) return;
    host.replaceChildren(...(copy ? Array.from(copy.childNodes) : []));
  }, [leavingCard, view]);

  // ---- shell outline ------------------------------------------------------------------------
  useLayoutEffect(() => {
    const shell = shellRef.current;
    if (!shell) return;
    if (hiding) {
      if (!wasHiding.current) {
        wasHiding.current = true;
        morphTarget.current = null;
        void (dissolve ? dissolveShape(shell) : foldShape(shell));
        outline.current?.schedule();
      }
      return;
    }
    const returning = wasHiding.current;
    wasHiding.current = false;
    if (view === "hidden") {
      lastShape.current = null;
      morphTarget.current = null;
      return;
    }
    const onScreen = runningShapeAnimation(shell) || returning ? measureShape(shell) : lastShape.current;
    cancelShapeAnimations(shell);
    clearFoldHide(shell);
    const to = measureShape(shell);
    const animation = onScreen ? morphShape(shell, onScreen, to) : appearShape(shell, to);
    lastShape.current = to;
    morphTarget.current = animation ? to : null;
    if (view !== "review") pillClone.current = shell.cloneNode(true);
    if (animation) {
      if (veiledRef.current) animation.pause();
      animation.finished.then(
        () => {
          if (morphTarget.current === to) morphTarget.current = null;
          if (viewRef.current === "review") setSettled(true);
        },
        () => {},
      );
    } else if (view === "review") {
      setSettled(true);
    }
    outline.current?.schedule();
    measureWindow();
  }, [layoutKey, hiding, dissolve, view, measureWindow]);

  // A card whose content changes size while the shell morphs: aim the morph at the new size.
  useEffect(() => {
    const card = cardRef.current;
    const shell = shellRef.current;
    if (view !== "review" || !card || !shell || typeof ResizeObserver !== "function") return;
    const observer = new ResizeObserver(() => {
      const animation = runningShapeAnimation(shell);
      if (!animation || !morphTarget.current) return;
      const next = { width: card.offsetWidth, height: card.offsetHeight, radius: outlineRadius("review") };
      if (retargetShape(animation, next)) {
        morphTarget.current = next;
        lastShape.current = next;
      }
    });
    observer.observe(card);
    return () => observer.disconnect();
  }, [view]);

  // ---- timers -------------------------------------------------------------------------------
  useEffect(() => {
    const error = record.error;
    if (!error) return;
    const timer = setTimeout(() => dispatch({ type: "dismiss-error" }), errorDismissMs(error));
    return () => clearTimeout(timer);
  }, [record.error]);

  const startSigninTimer = useCallback(() => {
    clearTimeout(signinTimer.current);
    signinTimer.current = setTimeout(() => {
      signinTimer.current = undefined;
      invoke("hide_float_panel", { reason: "signin-timeout" }).catch((error) =>
        log.error(`Failed to hide: ${errorText(error)}`),
      );
    }, SIGNIN_TIMEOUT_MS);
  }, []);
  const inSignin = view === "signin";
  useEffect(() => {
    if (!inSignin) return;
    startSigninTimer();
    return () => {
      clearTimeout(signinTimer.current);
      signinTimer.current = undefined;
    };
  }, [inSignin, startSigninTimer]);

  // ---- level meter and glow, per animation frame ---------------------------------------------
  useEffect(() => {
    const reduced =
      typeof window.matchMedia === "function" ? window.matchMedia("(prefers-reduced-motion: reduce)") : null;
    let smoothed: number | null = null;
    let frame = requestAnimationFrame(function step(now) {
      const sample = level.current;
      const fresh = sample && performance.now() - sample.at <= LEVEL_FRESH_MS ? sample.value : 0;
      const currentView = viewRef.current;
      const listening = currentView === "listening" && !warmingRef.current;
      let target = 0;
      if (listening) target = sample === null ? (speakingRef.current ? 0.6 : 0) : fresh;
      if (smoothed === null) smoothed = fresh;
      smoothed = smoothLevel(smoothed, target);
      const thinking = currentView === "thinking";
      for (let i = 0; i < METER_WEIGHTS.length; i++) {
        const bar = bars.current[i];
        if (!bar) continue;
        if (thinking) bar.style.removeProperty("height");
        else bar.style.height = `${barHeight(i, smoothed, now, reduced?.matches ?? false).toFixed(1)}px`;
      }
      glowRef.current?.style.setProperty("--glow-level", listening && !hidingRef.current ? target.toFixed(3) : "0");
      frame = requestAnimationFrame(step);
    });
    return () => cancelAnimationFrame(frame);
  }, []);

  // ---- pointer on the status area -----------------------------------------------------------
  const drag = usePanelDrag(log);
  const onStatusClick = () => {
    if (drag.lastPressMoved() || viewRef.current !== "signin") return;
    invoke("pelzan_open_signin").catch((error) => log.error(`Failed to open sign-in: ${errorText(error)}`));
  };
  const onStatusDoubleClick = () => {
    invoke("reset_float_panel_position").catch((error) => log.error(`Failed to reset position: ${errorText(error)}`));
  };
  const onStatusEnter = () => {
    if (viewRef.current !== "signin") return;
    clearTimeout(signinTimer.current);
    signinTimer.current = undefined;
  };
  const onStatusLeave = () => {
    if (viewRef.current === "signin") startSigninTimer();
  };

  // ---- rendering ----------------------------------------------------------------------------
  const error = view === "error" ? record.error : null;
  const cueLine = cue && !record.error && (view === "listening" || view === "thinking") ? cueText(cue, t) : "";
  const showCheck =
    !reviewClosed && (view === "done" || view === "copied" || (hiding && completed && view !== "hidden"));
  const glowShown = !hiding && (view === "listening" ? !warming : view === "thinking");
  const glowActive = view === "listening" && !warming;
  const copiedLabel = record.copied === "uncertain" ? "transcribe.capsule.copiedUncertain" : "transcribe.capsule.copied";

  let label = "";
  if (view === "listening") label = t(warming ? "transcribe.capsule.warming" : "transcribe.capsule.listening");
  else if (view === "thinking") label = t("transcribe.capsule.thinking");
  else if (view === "done") label = t("transcribe.capsule.done");
  else if (view === "copied") label = t(copiedLabel);
  else if (view === "signin") label = t("transcribe.capsule.signin");
  else if (view === "error" && error) label = t(errorLabelKey(error.error));
  const assistive = view === "review" || view === "hidden" ? "" : cueLine ? `${cueLine} · ${label}` : label;

  const meterMode = view === "listening" ? "live" : view === "thinking" ? "pulse" : "rest";
  const meter = (
    <span className="float-meter" data-mode={meterMode} data-muted={warming ? "true" : "false"} aria-hidden="true">
      {METER_WEIGHTS.map((_, i) => (
        <i key={i} ref={(el) => void (bars.current[i] = el)} />
      ))}
    </span>
  );
  const note = error ? errorNoteKey(error) : null;
  const cardDrawn = view === "review" || leavingCard !== null;
  const pill = view !== "review" && view !== "hidden";

  return (
    <div
      ref={rootRef}
      className="float-root"
      data-view={view}
      data-below={below ? "true" : "false"}
      data-veiled={veiled ? "true" : "false"}
    >
      {cardDrawn && room > 0 && !below && <div className="float-room" style={{ height: room }} />}
      <div className="float-stage">
        <Glow
          ref={glowRef}
          shape="pill"
          theme={scheme}
          colors="ocean"
          radius={outlineRadius(view)}
          strength={GLOW_STRENGTH}
          shown={glowShown && pill}
          active={glowActive}
        />
        <div
          ref={shellRef}
          className="float-shell"
          data-testid="float-shell"
          data-view={view}
          style={{ borderRadius: outlineRadius(view) }}
        >
          {pill && (
            <div className="float-pill" data-view={view}>
              <div
                ref={statusRef}
                className="float-status"
                data-testid="float-status-area"
                title={t("transcribe.capsule.dragHint")}
                onPointerDown={drag.onPointerDown}
                onPointerMove={drag.onPointerMove}
                onPointerUp={drag.onPointerUp}
                onPointerCancel={drag.onPointerCancel}
                onLostPointerCapture={drag.onLostPointerCapture}
                onPointerEnter={onStatusEnter}
                onPointerLeave={onStatusLeave}
                onClick={onStatusClick}
                onDoubleClick={onStatusDoubleClick}
              >
                {cueLine && <span className="float-cue">{cueLine}</span>}
                {(view === "listening" || view === "thinking" || view === "done") && meter}
                {(view === "copied" || view === "signin" || view === "error") && (
                  <span className="float-label">{label}</span>
                )}
                {showCheck && (
                  <svg className="float-check voice-glyph-in" viewBox="0 0 16 16" aria-hidden="true">
                    <path d="M3.5 8.5l3 3 6-7" />
                  </svg>
                )}
              </div>
              {view === "error" && (
                <button type="button" className="float-dismiss" onClick={() => dispatch({ type: "dismiss-error" })}>
                  {t("transcribe.confirmError")}
                </button>
              )}
            </div>
          )}
          {view === "review" && record.review && (
            <div ref={cardRef} className="float-card">
              <ReviewCard
                payload={record.review}
                popupLayer={popupLayer}
                settled={settled}
                onRoom={(px) => setRoom(Math.max(0, Math.round(px)))}
                roomSide={below ? "below" : "above"}
              />
            </div>
          )}
        </div>
        <div ref={ghostRef} className="float-ghost" aria-hidden="true" />
        {leavingCard && view !== "review" && (
          <div ref={leavingRef} className="float-card float-card-leaving" aria-hidden="true" inert />
        )}
      </div>
      {note && <div className="float-note">{t(note)}</div>}
      {cardDrawn && room > 0 && below && <div className="float-room" style={{ height: room }} />}
      <div
        ref={setPopupLayer}
        className="float-popups"
        data-visible={view === "review" && settled ? "true" : "false"}
      />
      <span className="float-sr" role="status" data-testid="float-status">
        {assistive}
      </span>
    </div>
  );
}
