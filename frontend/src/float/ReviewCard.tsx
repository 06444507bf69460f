/**
 * The review card: the dictated draft shown in the floating panel before it is delivered. The card
 * owns its editing model: every input on the editable draft is applied to the segment list (never
 * left to the browser), with undo and redo, spelling choices, the clarification, tones, and the
 * confirm (insert, send or copy) or cancel. Payload texts are drawn as text nodes only.
 */
import { useCallback, useEffect, useLayoutEffect, useReducer, useRef, useState } from "react";
import { createPortal } from "react-dom";
import { useTranslation } from "react-i18next";
import { invoke } from "../bridge/core";
import {
  blankChanged,
  blankSpans,
  blankUnderline,
  blankValues,
  controlSignature,
  hasCjk,
  isBlankSegment,
  renderBlank,
  renderSegments,
  type Blank,
  type LeafValue,
  type Segment,
} from "../shared/blanks";
import { blankRewrite, cardTone, getSettings } from "../shared/commands";
import { BlankPopup } from "./BlankPopup";
import { placePopup } from "./blankPlacement";
import { RewriteQueue } from "./rewriteQueue";
import { CardDictation, type CardTargetNow } from "./cardDictation";
import { recordClip } from "../voice/clip";
import { createLogger, errorText } from "../shared/logger";
import { CardWork } from "./cardWork";
import { CARD_HOLD_EVENT, type ReviewCardProps } from "./ReviewCardHost";
import { placeSelection, selectionIn, staticRangeIn } from "./draftDom";
import {
  TONES,
  emptyState,
  learnFromBlanks,
  openState,
  reportBlanks,
  type CardState,
  type SendWait,
  type Tone,
} from "./reviewState";
import {
  cautionLine,
  confirmCommand,
  confirmLabelKey,
  deleteRange,
  diffRange,
  drawnSegments,
  followDraft,
  fullConfirm,
  generalEdit,
  normalizeNewlines,
  pushHistory,
  readPayload,
  spellingEdit,
  spellingRows,
  validSpelling,
  visibleSlots,
  type CardPayload,
  type EditResult,
  type HistoryEntry,
  type LexicalSlot,
  type LexicalState,
  type Range,
} from "./reviewModel";

const log = createLogger("ReviewCard");

export const DICTATION_WAIT_MS = 12_000;
export const REWRITE_WAIT_MS = 6_000;
export const MESSAGE_MS = 1_800;
export const HOVER_OPEN_MS = 110;
export const HOVER_CLOSE_MS = 160;
export const PICK_LOG_MS = 500;

export interface ReviewCardOwnProps extends ReviewCardProps {
  /** The card's background work; the card makes its own when none is given. */
  work?: CardWork;
  /** Clip capture for card dictation (the page's microphone unless given). */
  recordClip?: typeof recordClip;
}

/** Sends a usage event; failures are ignored. */
export function logUsage(event: Record<string, unknown>): void {
  invoke("pelzan_log", { event }).catch(() => {});
}


const EDITABLE_TAGS = new Set(["INPUT", "TEXTAREA", "SELECT"]);

export function ReviewCard({
  payload,
  popupLayer,
  settled,
  onRoom,
  roomSide,
  work: givenWork,
  recordClip: record = recordClip,
}: ReviewCardOwnProps) {
  const { t, i18n } = useTranslation();
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  const [draftVersion, rebuildDraft] = useReducer((n: number) => n + 1, 0);
  const [message, setMessage] = useState<{ text: string; isKey: boolean } | null>(null);
  const [otherText, setOtherText] = useState("");
  const ownWork = useRef<CardWork | null>(null);
  if (!givenWork && !ownWork.current) ownWork.current = new CardWork();
  const work = givenWork ?? (ownWork.current as CardWork);

  const state = useRef<CardState>(emptyState());
  const rootRef = useRef<HTMLDivElement>(null);
  const draftRef = useRef<HTMLDivElement>(null);
  const spellingRef = useRef<HTMLDivElement>(null);
  const footRef = useRef<HTMLDivElement>(null);
  const confirmRef = useRef<HTMLButtonElement>(null);
  const otherButtons = useRef(new Map<string, HTMLButtonElement>());
  const messageTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const pendingSelection = useRef<Range | null>(null);
  const refocusWanted = useRef(false);
  const popupRef = useRef<HTMLDivElement>(null);
  const hoverOpen = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const hoverClose = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const pointerHeld = useRef(false);
  const focusPopupWanted = useRef(false);
  const onRoomRef = useRef(onRoom);
  onRoomRef.current = onRoom;
  const queueRef = useRef<RewriteQueue | null>(null);
  const dictationRef = useRef<CardDictation | null>(null);
  const roomAsked = useRef<string | null>(null);
  const markTexts = useRef(new Map<string, string>());

  // A new payload resets the card before it is drawn; the open's side effects follow below.
  if (state.current.source !== payload) state.current = openState(payload, state.current);
  const s = state.current;
  const draftText = () => renderSegments(state.current.segments, state.current.values);

  const flash = useCallback((text: string | null, isKey = true) => {
    clearTimeout(messageTimer.current);
    if (text === null) {
      setMessage(null);
      return;
    }
    setMessage({ text, isKey });
    messageTimer.current = setTimeout(() => setMessage(null), MESSAGE_MS);
  }, []);

  // ---- the send wait ----
  const clearSendWait = useCallback(() => {
    const st = state.current;
    if (st.sendWait) clearTimeout(st.sendWait.timer);
    st.sendWait = null;
    if (st.waitingShown) {
      st.waitingShown = false;
      redraw();
    }
  }, []);

  const cancelRewrites = useCallback(() => work.cancelRewrites(), [work]);

  const clearHover = useCallback(() => {
    clearTimeout(hoverOpen.current);
    clearTimeout(hoverClose.current);
    hoverOpen.current = undefined;
    hoverClose.current = undefined;
  }, []);

  const setRoom = useCallback((px: number) => {
    const st = state.current;
    if (st.room === px) return;
    st.room = px;
    onRoomRef.current(px);
  }, []);

  const closePopup = useCallback(
    (delayMs = 0) => {
      clearHover();
      const close = () => {
        const st = state.current;
        const hadPreview = st.preview !== null;
        st.preview = null;
        st.placement = null;
        roomAsked.current = null;
        setRoom(0);
        if (st.openBlank) {
          st.openBlank = null;
          refocusWanted.current = true;
        }
        if (hadPreview) rebuildDraft();
        redraw();
      };
      if (delayMs > 0) hoverClose.current = setTimeout(close, delayMs);
      else close();
    },
    [clearHover, setRoom],
  );

  const openPopup = useCallback(
    (id: string, pinned: boolean) => {
      clearHover();
      const st = state.current;
      if (st.openBlank?.id !== id) {
        st.popupOpenedAt.set(id, Date.now());
        st.placement = null;
      }
      st.openBlank = { id, pinned };
      if (pinned) focusPopupWanted.current = true;
      redraw();
    },
    [clearHover],
  );

  // ---- cancel ----
  const cancel = useCallback(() => {
    const st = state.current;
    const p = st.payload;
    if (!p || st.closing) return;
    st.closing = true;
    clearHover();
    clearSendWait();
    cancelRewrites();
    work.stopDictation();
    reportBlanks(st, "cancel");
    logUsage({ type: "cancel", reviewMs: Math.round(Date.now() - st.openedAt) });
    st.payload = null;
    st.openBlank = null;
    st.preview = null;
    setRoom(0);
    redraw();
    invoke("pelzan_cancel", p.directSession !== undefined ? { directSession: p.directSession } : {}).catch((error) =>
      log.warn(`Cancel failed: ${errorText(error)}`),
    );
  }, [cancelRewrites, clearHover, clearSendWait, setRoom, work]);

  // ---- edits ----
  const install = useCallback(
    (result: EditResult, options: { user: boolean; select?: boolean }) => {
      const st = state.current;
      const before = draftText();
      const after = renderSegments(result.segments, result.values);
      if (after === "") {
        cancel();
        return;
      }
      st.undo = pushHistory(st.undo, {
        segments: st.segments,
        values: st.values,
        start: result.a,
        end: result.b,
        lexical: st.lexical,
      });
      st.redo = [];
      st.lexical = followDraft(st.lexical, after);
      st.revision++;
      st.segments = result.segments;
      st.values = result.values;
      for (const id of result.dropped) {
        st.changed.delete(id);
        if (st.term?.id === id) st.term = null;
      }
      if (st.openBlank && (result.dropped.includes(st.openBlank.id) || !st.openBlank.pinned)) st.openBlank = null;
      const selection = options.select ? { start: result.a, end: result.caret } : { start: result.caret, end: result.caret };
      st.lastSelection = selection;
      pendingSelection.current = selection;
      if (!st.editLogged) {
        st.editLogged = true;
        logUsage({ ev: "card_edit", dropped: result.dropped.length });
      }
      cancelRewrites();
      if (options.user) clearSendWait();
      if (before !== after || result.dropped.length > 0) rebuildDraft();
      redraw();
    },
    [cancel, cancelRewrites, clearSendWait],
  );

  const edit = useCallback(
    (start: number, end: number, insert: string, user = true) => {
      const st = state.current;
      if (!st.payload || st.closing) return;
      install(generalEdit({ segments: st.segments, values: st.values }, start, end, insert), { user });
    },
    [install],
  );

  const restore = useCallback((from: "undo" | "redo") => {
    const st = state.current;
    if (!st.payload || st.closing) return;
    const stack = from === "undo" ? st.undo : st.redo;
    const entry = stack[stack.length - 1];
    if (!entry) return;
    const current: HistoryEntry = {
      segments: st.segments,
      values: st.values,
      start: entry.start,
      end: entry.end,
      lexical: st.lexical,
    };
    if (from === "undo") {
      st.undo = st.undo.slice(0, -1);
      st.redo = pushHistory(st.redo, current);
    } else {
      st.redo = st.redo.slice(0, -1);
      st.undo = pushHistory(st.undo, current);
    }
    st.segments = entry.segments;
    st.values = entry.values;
    st.lexical = entry.lexical;
    st.revision++;
    st.openBlank = null;
    const caret = Math.min(entry.end, draftText().length);
    st.lastSelection = { start: caret, end: caret };
    pendingSelection.current = st.lastSelection;
    cancelRewrites();
    clearSendWait();
    rebuildDraft();
    redraw();
  }, [cancelRewrites, clearSendWait]);

  // ---- derived ----
  const currentSpans = () => blankSpans(state.current.segments, state.current.values);
  const slotsShown = () => visibleSlots(state.current.lexical, currentSpans());
  const inCopyMode = () => {
    const st = state.current;
    return st.copyMode !== null && st.copyMode.source === st.source;
  };
  const clarificationShown = () => {
    const st = state.current;
    return st.payload?.clarification != null && draftText() === st.payload.text;
  };
  const unsettled = () => {
    const st = state.current;
    if (!st.payload?.managed || inCopyMode()) return false;
    if (clarificationShown()) return true;
    if (slotsShown().some((slot) => slot.picked === undefined)) return true;
    return currentSpans().some((span) => !st.changed.has(span.id));
  };

  const focusDraft = useCallback(() => {
    const draft = draftRef.current;
    if (!draft) return;
    draft.focus({ preventScroll: true });
    const st = state.current;
    const length = draftText().length;
    const range = st.lastSelection ?? { start: length, end: length };
    placeSelection(draft, { start: Math.min(range.start, length), end: Math.min(range.end, length) });
  }, []);

  // ---- confirm ----
  const confirmRef2 = useRef<(via: string, deferred?: boolean) => Promise<void>>(async () => {});
  const confirm = useCallback(
    async (via: string, deferred = false) => {
      const st = state.current;
      const p = st.payload;
      const source = st.source;
      if (!p || source !== payload || st.closing) return;
      const busy = work.dictationBusy;
      if (busy || (work.rewriteBusy && !deferred)) {
        const ev = busy ? "card_dictation_send" : "blank_rewrite_send";
        if (!st.sendWait) {
          const kind = busy ? "dictation" : "rewrite";
          const wait: SendWait = { via, kind, timer: undefined };
          st.sendWait = wait;
          logUsage({ ev, result: "wait" });
          if (work.rewritePending) work.runPendingRewrite();
          wait.timer = setTimeout(
            () => {
              if (state.current.sendWait !== wait) return;
              logUsage({ ev, result: "timeout" });
              if (work.dictationBusy) {
                state.current.waitingShown = true;
                redraw();
              } else {
                cancelRewrites();
                releaseWait();
              }
            },
            busy ? DICTATION_WAIT_MS : REWRITE_WAIT_MS,
          );
          return;
        }
        if (busy) return;
        logUsage({ ev: "blank_rewrite_send", result: "now" });
        clearSendWait();
      }
      if (unsettled()) {
        const first = currentSpans().find((span) => !st.changed.has(span.id));
        if (first) openPopup(first.id, true);
        else spellingRef.current?.querySelector<HTMLButtonElement>("button")?.focus();
        return;
      }
      cancelRewrites();
      const text = draftText();
      if (text === "") {
        cancel();
        return;
      }
      st.closing = true;
      st.delivering = true;
      work.stopDictation();
      clearHover();
      st.openBlank = null;
      st.preview = null;
      setRoom(0);
      redraw();
      const copyMode = inCopyMode();
      const command = confirmCommand(p, text, copyMode, st.lexical);
      try {
        await invoke(command.cmd, command.args);
      } catch (error) {
        if (state.current.source !== source) return;
        if (command.cmd === "pelzan_commit" && !p.copyOnConfirm) {
          st.copyMode = { warning: error === "notInserted" ? "notInserted" : "uncertain", source };
        } else flash("review.copyFailed");
        st.delivering = false;
        st.closing = false;
        redraw();
        return;
      }
      if (state.current.source !== source) return;
      if (command.cmd === "pelzan_copy_draft") {
        st.copiedText = text;
        st.delivering = false;
        st.closing = false;
        redraw();
        return;
      }
      reportBlanks(st, "confirm");
      const blanks = st.segments.filter(isBlankSegment);
      if (!p.managed && p.promptType !== "translate" && st.autoLearn) learnFromBlanks(st, blanks.map((b) => b.blank));
      for (const segment of blanks) {
        if (blankChanged(segment.blank, st.values[segment.blank.id])) continue;
        logUsage({
          ev: "blank_default",
          type: controlSignature(segment.blank),
          kind: segment.blank.kind,
          seen: st.everChanged.has(segment.blank.id),
        });
      }
      logUsage({
        type: "commit",
        via,
        chars: text.length,
        blanks: blanks.length,
        blanksChanged: blanks.filter((b) => st.changed.has(b.blank.id)).length,
        reviewMs: Math.round(Date.now() - st.openedAt),
        speechSecs: p.speechSecs ?? 0,
      });
      st.payload = null;
      st.delivering = false;
      redraw();
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [payload, work, cancel, cancelRewrites, clearHover, clearSendWait, flash, openPopup, setRoom],
  );
  confirmRef2.current = confirm;

  const releaseWait = useCallback(() => {
    const st = state.current;
    const wait = st.sendWait;
    if (!wait || work.dictationBusy || work.rewriteBusy) return;
    clearSendWait();
    void confirmRef2.current(wait.via, true);
  }, [clearSendWait, work]);

  useEffect(() => work.subscribe(releaseWait), [work, releaseWait]);

  // ---- blank rewrites ----
  const installRewrite = useCallback((segments: Segment[]) => {
    const st = state.current;
    const end = draftText().length;
    st.undo = pushHistory(st.undo, { segments: st.segments, values: st.values, start: end, end, lexical: st.lexical });
    st.redo = [];
    st.revision++;
    st.segments = segments;
    st.lexical = followDraft(st.lexical, renderSegments(segments, st.values));
    const length = draftText().length;
    st.lastSelection = { start: length, end: length };
    pendingSelection.current = st.lastSelection;
    rebuildDraft();
    redraw();
  }, []);

  if (!queueRef.current) {
    const syncWork = () => {
      const queue = queueRef.current as RewriteQueue;
      work.rewritePending = queue.pending !== null && !queue.running;
      work.rewriteRunning = queue.running;
    };
    const queue = new RewriteQueue({
      snapshot: () => {
        const st = state.current;
        return st.payload ? { payload: st.source, revision: st.revision, utterance: work.utterance, closing: st.closing } : null;
      },
      segments: () => state.current.segments,
      values: () => state.current.values,
      sceneId: () => state.current.payload?.sceneId ?? "",
      prompt: () => state.current.payload?.prompt || null,
      lenient: () => state.current.payload?.managed === true,
      pointerDown: () => pointerHeld.current,
      sendWaitSet: () => state.current.sendWait !== null,
      install: (segments) => installRewriteRef.current(segments),
      rewriteFailed: () => flashRef.current("review.rewriteFailed"),
      releaseWait: () => {
        syncWork();
        work.changed();
      },
      changed: () => {
        syncWork();
        redrawRef.current();
        work.changed();
      },
      log: logUsage,
      request: (args) => blankRewrite(args),
      now: () => performance.now(),
    });
    queueRef.current = queue;
    work.cancelRewrites = () => queue.cancel();
    work.runPendingRewrite = () => queue.runNow();
  }
  if (!dictationRef.current) {
    const dictation = new CardDictation(
      {
        shown: () => state.current.payload !== null,
        closing: () => state.current.closing,
        composing: () => state.current.composing,
        source: () => state.current.source,
        revision: () => state.current.revision,
        draft: () => draftText(),
        selection: () => state.current.lastSelection,
        target: () => currentTargetRef.current(),
        sceneId: () => state.current.payload?.sceneId ?? "",
        nextUtterance: () => ++work.utterance,
        utterance: () => work.utterance,
        cancelRewrites: () => work.cancelRewrites(),
        clearSendWait: () => clearSendWaitRef.current(),
        closePopup: () => closePopupRef.current(),
        message: (text, isKey = true) => messageRef.current(text, isKey),
        apply: (start, end, text, select) => applyRef.current(start, end, text, select),
        changed: () => {
          work.dictationBusy = dictation.busy;
          redrawRef.current();
          work.changed();
        },
        log: logUsage,
      },
      { invoke, recordClip: (options) => recordRef.current(options), now: () => performance.now() },
    );
    dictationRef.current = dictation;
    work.stopDictation = () => {
      dictation.reset();
      work.dictationBusy = false;
    };
  }
  const recordRef = useRef(record);
  recordRef.current = record;
  const installRewriteRef = useRef(installRewrite);
  installRewriteRef.current = installRewrite;
  const clearSendWaitRef = useRef<() => void>(() => {});
  const closePopupRef = useRef<() => void>(() => {});
  const messageRef = useRef<(text: string | null, isKey: boolean) => void>(() => {});
  const applyRef = useRef<(start: number, end: number, text: string, select: boolean) => void>(() => {});
  const currentTargetRef = useRef<() => CardTargetNow>(() => ({ kind: "insert" }));
  const flashRef = useRef(flash);
  flashRef.current = flash;
  const redrawRef = useRef(redraw);
  redrawRef.current = redraw;

  // ---- blank values ----
  const setValue = useCallback(
    (id: string, field: string, value: LeafValue) => {
      const st = state.current;
      const p = st.payload;
      if (!p || st.closing) return;
      const segment = st.segments.find((x) => isBlankSegment(x) && x.blank.id === id);
      if (!segment || !isBlankSegment(segment)) return;
      const blank = segment.blank;
      const before = renderBlank(blank, st.values[id]);
      st.revision++;
      st.values = { ...st.values, [id]: { ...(st.values[id] ?? {}), [field]: value } };
      st.changed.add(id);
      st.everChanged.add(id);
      st.lexical = followDraft(st.lexical, draftText());
      const queue = queueRef.current as RewriteQueue;
      if (blank.rewrite === true) queue.schedule(id);
      else queue.restart();
      if (blank.kind === "fix" && p.promptType !== "translate" && !p.managed && !st.termsAdded.has(id)) {
        const source = st.source;
        const wrong = renderBlank(blank, undefined);
        const right = renderBlank(blank, st.values[id]);
        invoke<{ wrong?: unknown; right?: unknown } | null>("pelzan_term_suggestion", { before: wrong, after: right })
          .then((answer) => {
            const now = state.current;
            if (now.source !== source) return;
            if (answer && typeof answer.wrong === "string" && typeof answer.right === "string") {
              now.term = { id, wrong: answer.wrong, right: answer.right, added: false };
            } else if (now.term?.id === id) now.term = null;
            redraw();
          })
          .catch(() => {});
      }
      const key = `${id}\u0000${field}`;
      const at = performance.now();
      if (!st.lastPick || st.lastPick.key !== key || at - st.lastPick.at >= PICK_LOG_MS) {
        logUsage({
          ev: "blank_pick",
          type: controlSignature(blank),
          kind: blank.kind,
          mark: blank.type,
          field,
          ms: Math.round(Date.now() - (st.popupOpenedAt.get(id) ?? st.openedAt)),
        });
      }
      st.lastPick = { key, at };
      if (renderBlank(blank, st.values[id]) !== before || st.changed.size > 0) rebuildDraft();
      redraw();
    },
    [],
  );

  const setPreview = useCallback((id: string, field: string, value: LeafValue | null) => {
    const st = state.current;
    const next = value === null ? null : { id, field, value };
    if (JSON.stringify(next) === JSON.stringify(st.preview)) return;
    st.preview = next;
    rebuildDraft();
    redraw();
  }, []);

  // ---- open ----
  useLayoutEffect(() => {
    const next = state.current;
    const p = next.payload as CardPayload;
    const segments = next.segments;
    clearSendWait();
    clearHover();
    cancelRewrites();
    work.stopDictation();
    onRoomRef.current(0);
    markTexts.current.clear();
    next.openedAt = Date.now();
    work.utterance++;
    pendingSelection.current = null;
    refocusWanted.current = true;
    setMessage(null);
    setOtherText("");
    logUsage({
      type: "open",
      chars: p.text.length,
      speechSecs: p.speechSecs,
      polished: p.text !== p.raw,
      blanks: next.blanksShown,
    });
    for (const segment of segments) {
      if (!isBlankSegment(segment)) continue;
      logUsage({ ev: "blank_shown", type: controlSignature(segment.blank), kind: segment.blank.kind, mark: segment.blank.type });
    }
    getSettings()
      .then((settings) => {
        if (state.current.source !== payload) return;
        state.current.enterSends = settings?.cardEnterSends !== false;
        state.current.toneOptions = settings?.cardToneOptions === true;
        state.current.autoLearn = settings?.autoLearnEdits !== false;
        redraw();
      })
      .catch(() => {});
    rebuildDraft();
    redraw();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [payload]);

  useEffect(
    () => () => {
      clearTimeout(messageTimer.current);
      const wait = state.current.sendWait;
      if (wait) clearTimeout(wait.timer);
    },
    [],
  );

  // ---- draft element: drawn by hand, as text nodes ----
  useLayoutEffect(() => {
    const draft = draftRef.current;
    if (!draft) return;
    const st = state.current;
    const nodes: Node[] = [];
    const preview = st.preview;
    for (const piece of drawnSegments(st.segments, st.values)) {
      if (!piece.blank) {
        nodes.push(document.createTextNode(piece.text));
        continue;
      }
      const blank = piece.blank;
      const previewed = preview !== null && preview.id === blank.id;
      const text = previewed
        ? renderBlank(blank, { ...(st.values[blank.id] ?? {}), [preview.field]: preview.value })
        : piece.text;
      const mark = document.createElement("span");
      mark.className = "review-blank";
      mark.dataset.blank = blank.id;
      mark.dataset.style =
        st.changed.has(blank.id) && blankChanged(blank, st.values[blank.id]) ? "filled" : blankUnderline(blank);
      if (text === "") mark.dataset.empty = "true";
      if (previewed) mark.dataset.preview = "true";
      // A changed mark whose text changed is redrawn with a short swap.
      const before = markTexts.current.get(blank.id);
      if (!previewed && before !== undefined && before !== text && st.changed.has(blank.id)) mark.dataset.swap = "true";
      if (!previewed) markTexts.current.set(blank.id, text);
      mark.setAttribute("role", "button");
      mark.tabIndex = -1;
      mark.setAttribute("aria-label", text === "" ? blank.label : `${blank.label} ${text}`);
      mark.append(document.createTextNode(text));
      nodes.push(mark);
    }
    if (draftText().endsWith("\n")) nodes.push(document.createElement("br"));
    draft.replaceChildren(...nodes);
    const wanted = pendingSelection.current;
    if (wanted && document.activeElement === draft) placeSelection(draft, wanted);
    pendingSelection.current = null;
  }, [draftVersion]);

  useLayoutEffect(() => {
    const draft = draftRef.current;
    if (!draft) return;
    for (const mark of Array.from(draft.querySelectorAll<HTMLElement>(".review-blank"))) {
      if (state.current.openBlank?.id === mark.dataset.blank) mark.dataset.open = "true";
      else delete mark.dataset.open;
    }
  });

  // Focus back to the draft once a payload arrived or a pop-up closed, when nothing has it.
  useEffect(() => {
    if (!refocusWanted.current) return;
    refocusWanted.current = false;
    const active = document.activeElement;
    if ((active === null || active === document.body) && state.current.payload) focusDraft();
  });

  // ---- card target ----
  const reportTarget = useCallback(() => {
    const st = state.current;
    if (!st.payload) return;
    const draft = draftRef.current;
    const active = document.activeElement as HTMLElement | null;
    let target: Record<string, unknown> = { kind: "insert" };
    if (active && popupLayer?.contains(active) && active.dataset.voice === "true") target = { kind: "other" };
    else if (draft && active === draft) {
      const sel = selectionIn(draft);
      if (sel) {
        st.lastSelection = sel;
        const text = draftText().slice(Math.min(sel.start, sel.end), Math.max(sel.start, sel.end));
        if (text.trim() !== "") target = { kind: "rewrite", selection: text };
      }
    }
    const json = JSON.stringify(target);
    if (json === st.lastTarget) return;
    st.lastTarget = json;
    invoke("pelzan_card_target", { target }).catch(() => {});
  }, [popupLayer]);

  useEffect(() => {
    const onChange = () => reportTarget();
    document.addEventListener("selectionchange", onChange);
    document.addEventListener("focusin", onChange);
    document.addEventListener("focusout", onChange);
    return () => {
      document.removeEventListener("selectionchange", onChange);
      document.removeEventListener("focusin", onChange);
      document.removeEventListener("focusout", onChange);
    };
  }, [reportTarget]);

  useEffect(() => {
    reportTarget();
  }, [payload, reportTarget]);

  // ---- input on the draft ----
  useEffect(() => {
    const draft = draftRef.current;
    if (!draft) return;
    const selection = (): Range => {
      const sel = selectionIn(draft);
      if (sel) return { start: Math.min(sel.start, sel.end), end: Math.max(sel.start, sel.end) };
      const length = draftText().length;
      return state.current.lastSelection ?? { start: length, end: length };
    };
    const onBeforeInput = (event: Event) => {
      const e = event as InputEvent;
      const st = state.current;
      if (e.isComposing || st.composing) return;
      e.preventDefault();
      if (!st.payload || st.closing) return;
      const type = e.inputType;
      const target = staticRangeIn(draft, e);
      if (type === "insertText") {
        if (e.data) edit(selection().start, selection().end, e.data);
        return;
      }
      if (type === "insertLineBreak" || type === "insertParagraph") {
        const sel = selection();
        edit(sel.start, sel.end, "\n");
        return;
      }
      if (type === "historyUndo" || type === "historyRedo") {
        restore(type === "historyUndo" ? "undo" : "redo");
        return;
      }
      if (type.startsWith("insert")) {
        const raw = e.data ?? e.dataTransfer?.getData("text/plain") ?? "";
        const text = normalizeNewlines(raw);
        if (text === "") return;
        const range = target && target.start !== target.end ? target : selection();
        edit(range.start, range.end, text);
        return;
      }
      if (type.startsWith("delete")) {
        const range = deleteRange(draftText(), type, selection(), target);
        if (range.start !== range.end) edit(range.start, range.end, "");
      }
    };
    const onPaste = (event: ClipboardEvent) => {
      event.preventDefault();
      const st = state.current;
      if (!st.payload || st.closing || st.composing) return;
      const text = normalizeNewlines(event.clipboardData?.getData("text/plain") ?? "");
      if (text === "") return;
      const sel = selection();
      edit(sel.start, sel.end, text);
    };
    const onCompositionStart = () => {
      const st = state.current;
      st.composing = true;
      st.compositionSelection = selection();
      cancelRewrites();
      clearSendWait();
    };
    const onCompositionEnd = (event: CompositionEvent) => {
      const st = state.current;
      st.composing = false;
      const remembered = st.compositionSelection ?? selection();
      st.compositionSelection = null;
      if (event.data && st.payload && !st.closing) {
        edit(remembered.start, remembered.end, event.data);
      } else {
        pendingSelection.current = remembered;
      }
      rebuildDraft();
    };
    draft.addEventListener("beforeinput", onBeforeInput);
    draft.addEventListener("paste", onPaste);
    draft.addEventListener("compositionstart", onCompositionStart);
    draft.addEventListener("compositionend", onCompositionEnd);
    return () => {
      draft.removeEventListener("beforeinput", onBeforeInput);
      draft.removeEventListener("paste", onPaste);
      draft.removeEventListener("compositionstart", onCompositionStart);
      draft.removeEventListener("compositionend", onCompositionEnd);
    };
  }, [edit, restore, cancelRewrites, clearSendWait]);

  // ---- keys ----
  useEffect(() => {
    const onKey = (e: KeyboardEvent, capture: boolean) => {
      const st = state.current;
      if (!st.payload) return;
      if (e.defaultPrevented || e.isComposing || e.keyCode === 229 || st.composing) return;
      const draft = draftRef.current;
      const active = document.activeElement as HTMLElement | null;
      const inDraft = draft !== null && active !== null && draft.contains(active);
      const onNothing = active === null || active === document.body;
      if (capture && (e.key !== "Enter" || !(inDraft || onNothing))) return;
      const mod = e.ctrlKey || e.metaKey;
      if (!capture && mod && !e.altKey && e.key.toLowerCase() === "z") {
        if (!inDraft) return;
        e.preventDefault();
        restore(e.shiftKey ? "redo" : "undo");
        return;
      }
      if (!capture && e.key === "Tab" && !mod && !e.altKey) {
        const spans = currentSpans();
        if (spans.length === 0) return;
        if (active && (spellingRef.current?.contains(active) || footRef.current?.contains(active))) return;
        e.preventDefault();
        const open = st.openBlank ? spans.findIndex((span) => span.id === st.openBlank?.id) : -1;
        if (open < 0) {
          openPopup(spans[e.shiftKey ? spans.length - 1 : 0].id, true);
        } else if (!e.shiftKey && open === spans.length - 1) {
          const next =
            spellingRef.current?.querySelector<HTMLButtonElement>("button") ??
            (confirmRef.current?.dataset.full === "true" ? confirmRef.current : null);
          if (next) {
            closePopup();
            next.focus();
          } else openPopup(spans[0].id, true);
        } else {
          const i = (open + (e.shiftKey ? -1 : 1) + spans.length) % spans.length;
          openPopup(spans[i].id, true);
        }
        return;
      }
      if (!capture && e.key === "Escape") {
        e.preventDefault();
        if (st.openBlank) closePopup();
        else cancel();
        return;
      }
      if (e.key !== "Enter" || e.shiftKey || mod || e.altKey) return;
      if (!inDraft && !onNothing && active) {
        const editable = EDITABLE_TAGS.has(active.tagName) || active.isContentEditable || active.getAttribute("role") === "slider";
        if (editable || active.tagName === "BUTTON") return;
      }
      e.preventDefault();
      if (e.repeat) return;
      void confirmRef2.current("enter");
    };
    const capture = (e: KeyboardEvent) => onKey(e, true);
    const bubble = (e: KeyboardEvent) => onKey(e, false);
    window.addEventListener("keydown", capture, true);
    window.addEventListener("keydown", bubble);
    return () => {
      window.removeEventListener("keydown", capture, true);
      window.removeEventListener("keydown", bubble);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [restore, cancel, closePopup, openPopup]);

  // ---- marks: hover, click, presses ----
  useEffect(() => {
    const draft = draftRef.current;
    if (!draft) return;
    const markOf = (target: EventTarget | null) =>
      target instanceof Element ? (target.closest(".review-blank") as HTMLElement | null) : null;
    const onOver = (e: MouseEvent) => {
      const mark = markOf(e.target);
      if (!mark || mark.contains(e.relatedTarget as Node | null)) return;
      const st = state.current;
      const id = mark.dataset.blank as string;
      if (st.openBlank?.id === id) {
        clearTimeout(hoverClose.current);
        return;
      }
      if (st.openBlank?.pinned) return;
      clearTimeout(hoverOpen.current);
      hoverOpen.current = setTimeout(() => openPopup(id, false), HOVER_OPEN_MS);
    };
    const onOut = (e: MouseEvent) => {
      const mark = markOf(e.target);
      if (!mark || mark.contains(e.relatedTarget as Node | null)) return;
      clearTimeout(hoverOpen.current);
      const open = state.current.openBlank;
      if (open && !open.pinned) closePopup(HOVER_CLOSE_MS);
    };
    const onDown = (e: MouseEvent) => {
      if (markOf(e.target)) e.preventDefault();
    };
    const onClick = (e: MouseEvent) => {
      const mark = markOf(e.target);
      if (!mark) return;
      const st = state.current;
      const id = mark.dataset.blank as string;
      if (st.openBlank?.id === id && st.openBlank.pinned) closePopup();
      else openPopup(id, true);
    };
    draft.addEventListener("mouseover", onOver);
    draft.addEventListener("mouseout", onOut);
    draft.addEventListener("mousedown", onDown);
    draft.addEventListener("click", onClick);
    return () => {
      draft.removeEventListener("mouseover", onOver);
      draft.removeEventListener("mouseout", onOut);
      draft.removeEventListener("mousedown", onDown);
      draft.removeEventListener("click", onClick);
    };
  }, [openPopup, closePopup]);

  // The pointer entering the pop-up keeps it; leaving it (not into its mark) closes an unpinned one.
  useEffect(() => {
    if (!popupLayer) return;
    const inPopup = (node: EventTarget | null) => node instanceof Node && popupRef.current?.contains(node) === true;
    const onOver = (e: MouseEvent) => {
      if (inPopup(e.target)) clearTimeout(hoverClose.current);
    };
    const onOut = (e: MouseEvent) => {
      if (!inPopup(e.target) || inPopup(e.relatedTarget)) return;
      clearTimeout(hoverOpen.current);
      const open = state.current.openBlank;
      const into = e.relatedTarget instanceof Element ? e.relatedTarget.closest(".review-blank") : null;
      if (open && !open.pinned && !(into instanceof HTMLElement && into.dataset.blank === open.id)) closePopup(HOVER_CLOSE_MS);
    };
    popupLayer.addEventListener("mouseover", onOver);
    popupLayer.addEventListener("mouseout", onOut);
    return () => {
      popupLayer.removeEventListener("mouseover", onOver);
      popupLayer.removeEventListener("mouseout", onOut);
    };
  }, [popupLayer, closePopup]);

  // A press outside the pop-up and the marks closes it; keyboard mode follows keys and presses.
  useEffect(() => {
    const onPress = (e: MouseEvent) => {
      pointerHeld.current = true;
      delete document.documentElement.dataset.keyboard;
      const target = e.target instanceof Element ? e.target : null;
      if (!state.current.openBlank || !target) return;
      if (popupRef.current?.contains(target) || target.closest(".review-blank")) return;
      closePopup();
    };
    const onRelease = () => {
      pointerHeld.current = false;
    };
    const onKeyMode = () => {
      document.documentElement.dataset.keyboard = "true";
    };
    document.addEventListener("mousedown", onPress, true);
    document.addEventListener("mouseup", onRelease, true);
    document.addEventListener("keydown", onKeyMode, true);
    return () => {
      document.removeEventListener("mousedown", onPress, true);
      document.removeEventListener("mouseup", onRelease, true);
      document.removeEventListener("keydown", onKeyMode, true);
    };
  }, [closePopup]);

  // ---- placing the pop-up ----
  const place = useCallback(() => {
    const st = state.current;
    const popup = popupRef.current;
    const mark = st.openBlank ? draftRef.current?.querySelector<HTMLElement>(`[data-blank="${CSS.escape(st.openBlank.id)}"]`) : null;
    if (!settled || !popup || !mark) {
      if (st.placement !== null) {
        st.placement = null;
        redraw();
      }
      return;
    }
    const boxes = mark.getClientRects();
    const whole = mark.getBoundingClientRect();
    const first = boxes[0] ?? whole;
    const last = boxes[boxes.length - 1] ?? whole;
    const result = placePopup(
      first,
      last,
      { width: popup.offsetWidth, height: popup.offsetHeight },
      { width: window.innerWidth, height: window.innerHeight },
      roomSide,
      st.room,
    );
    // Room is asked once per window size: the placement runs again after the window has grown.
    const size = `${window.innerWidth}x${window.innerHeight}`;
    if (result.room > st.room && roomAsked.current !== size) {
      roomAsked.current = size;
      setRoom(result.room);
    }
    const next = { left: Math.round(result.left), top: Math.round(result.top) };
    if (st.placement?.left !== next.left || st.placement?.top !== next.top) {
      st.placement = next;
      redraw();
    }
  }, [settled, roomSide, setRoom]);

  useLayoutEffect(() => {
    place();
  });

  useEffect(() => {
    window.addEventListener("resize", place);
    return () => window.removeEventListener("resize", place);
  }, [place]);

  // Focus into a pinned pop-up that has just opened.
  useEffect(() => {
    if (!focusPopupWanted.current) return;
    const popup = popupRef.current;
    if (!popup) return;
    focusPopupWanted.current = false;
    if (popup.contains(document.activeElement)) return;
    const target =
      popup.querySelector<HTMLElement>('button[aria-pressed="true"]') ??
      popup.querySelector<HTMLElement>('[data-selected-end="true"]') ??
      popup.querySelector<HTMLElement>("input") ??
      popup.querySelector<HTMLElement>('[tabindex]:not([tabindex="-1"]), button:not([disabled])') ??
      popup.querySelector<HTMLElement>("button");
    target?.focus({ preventScroll: true });
  });

  // ---- spelling ----
  const choose = (slot: LexicalSlot, value: string, typed: boolean) => {
    const st = state.current;
    if (!st.payload || st.closing || st.composing) return;
    const shown = slotsShown().find((v) => v.id === slot.id && v.start === slot.start);
    if (!shown) return;
    if (typed ? !shown.allowOther || !validSpelling(value) : value !== shown.heard && !shown.options.includes(value)) return;
    const draft = draftText();
    const now = draft.slice(shown.start, shown.end);
    if (now !== (shown.picked ?? shown.heard)) return;
    const record = (lexical: LexicalState, end: number): LexicalState => ({
      text: lexical.text,
      slots: lexical.slots.map((x) => (x.id === shown.id ? { ...x, end, picked: value, manual: typed } : x)),
    });
    if (now === value) {
      st.lexical = record(st.lexical, shown.end);
      clearSendWait();
      redraw();
      return;
    }
    const result = spellingEdit({ segments: st.segments, values: st.values }, shown.start, shown.end, value);
    if (!result) return;
    const lexicalBefore = st.lexical;
    install(result, { user: true });
    // The slot itself is kept across its own edit: its end follows the chosen text.
    const kept = lexicalBefore.slots.map((x) =>
      x.id === shown.id ? { ...x, end: shown.start + value.length, picked: value, manual: typed } : x,
    );
    const moved = followDraft({ text: lexicalBefore.text, slots: kept.filter((x) => x.id !== shown.id) }, draftText());
    const self = kept.find((x) => x.id === shown.id) as LexicalSlot;
    st.lexical = { text: moved.text, slots: [...moved.slots, self].sort((x, y) => x.start - y.start) };
    st.otherOpen = null;
    redraw();
  };

  // ---- clarification ----
  const clarify = (text: string) => {
    const st = state.current;
    if (!st.payload || st.closing || st.composing || draftText() !== st.payload.text) return;
    edit(0, draftText().length, text);
  };

  // ---- tones ----
  const pressTone = async (tone: Tone) => {
    const st = state.current;
    if (!st.payload || st.closing) return;
    const d = draftText();
    const ts = st.tone;
    if (!(ts.base && (d === ts.base.text || d === ts.shown))) {
      st.tone = { base: { text: d, segments: st.segments, values: st.values }, current: "original", shown: d, cache: new Map() };
    }
    st.pendingTone = null;
    const base = st.tone.base!;
    if (tone === "original") {
      logUsage({ ev: "card_tone", tone: "original" });
      if (d !== base.text) {
        cancelRewrites();
        clearSendWait();
        st.undo = pushHistory(st.undo, { segments: st.segments, values: st.values, start: 0, end: d.length, lexical: st.lexical });
        st.redo = [];
        st.segments = base.segments;
        st.values = base.values;
        st.lexical = followDraft(st.lexical, base.text);
        st.revision++;
        st.openBlank = null;
        st.lastSelection = { start: base.text.length, end: base.text.length };
        pendingSelection.current = st.lastSelection;
        rebuildDraft();
      }
      st.tone.current = "original";
      st.tone.shown = base.text;
      redraw();
      return;
    }
    const started = performance.now();
    const snapshot = { source: st.source, revision: st.revision, utterance: work.utterance, draft: d };
    const apply = (text: unknown, cached: boolean) => {
      const now = state.current;
      const ms = Math.round(performance.now() - started);
      const stale =
        now.closing ||
        now.composing ||
        now.source !== snapshot.source ||
        now.revision !== snapshot.revision ||
        work.utterance !== snapshot.utterance ||
        draftText() !== snapshot.draft;
      if (stale) {
        logUsage({ ev: "card_tone", tone, result: "stale", cached, ms });
        return;
      }
      if (typeof text !== "string" || text.trim() === "") {
        flash("review.toneFailed");
        logUsage({ ev: "card_tone", tone, result: "failed", cached, ms });
        redraw();
        return;
      }
      const unchanged = text === d;
      if (!unchanged) {
        const { start, oldEnd, newEnd } = diffRange(d, text);
        install(generalEdit({ segments: now.segments, values: now.values }, start, oldEnd, text.slice(start, newEnd)), {
          user: true,
        });
      }
      now.tone.current = tone;
      now.tone.shown = text;
      now.tone.cache.set(tone, text);
      logUsage({ ev: "card_tone", tone, result: unchanged ? "unchanged" : "apply", cached, ms });
      redraw();
    };
    const cachedText = st.tone.cache.get(tone);
    if (cachedText !== undefined) {
      apply(cachedText, true);
      return;
    }
    st.pendingTone = tone;
    const request = ++st.toneRequest;
    redraw();
    let answer: unknown = null;
    try {
      answer = await cardTone<unknown>(base.text, tone);
    } catch {
      answer = null;
    }
    if (state.current.toneRequest !== request) return;
    state.current.pendingTone = null;
    const result = answer !== null && typeof answer === "object" ? (answer as Record<string, unknown>) : null;
    const text = result && result.success === true ? result.text : null;
    apply(text, false);
  };

  // ---- what card dictation reaches ----
  clearSendWaitRef.current = clearSendWait;
  closePopupRef.current = () => closePopup();
  messageRef.current = flash;
  applyRef.current = (start, end, text, select) => {
    const st = state.current;
    if (!st.payload || st.closing) return;
    install(generalEdit({ segments: st.segments, values: st.values }, start, end, text), { user: false, select });
  };
  currentTargetRef.current = () => {
    const active = document.activeElement as HTMLElement | null;
    if (active && popupLayer?.contains(active) && active.dataset.voice === "true") return { kind: "other", field: active };
    const draftEl = draftRef.current;
    if (draftEl && active === draftEl) {
      const sel = selectionIn(draftEl) ?? state.current.lastSelection;
      if (sel) {
        const start = Math.min(sel.start, sel.end);
        const end = Math.max(sel.start, sel.end);
        const text = draftText().slice(start, end);
        if (text.trim() !== "") return { kind: "rewrite", selection: { start, end, text } };
      }
    }
    return { kind: "insert" };
  };

  useEffect(() => {
    const onHold = (event: Event) => {
      const detail = (event as CustomEvent<{ state?: unknown; discard?: unknown } | null>).detail;
      dictationRef.current?.hold(detail?.state, detail?.discard === true);
    };
    window.addEventListener(CARD_HOLD_EVENT, onHold);
    return () => window.removeEventListener(CARD_HOLD_EVENT, onHold);
  }, []);

  useEffect(
    () => () => {
      dictationRef.current?.reset();
      queueRef.current?.cancel();
    },
    [],
  );

  // ---- rendering ----
  const p = s.payload;
  const source = s.source;
  const closedLocally = p === null;
  const shownPayload = p ?? (source ? readPayload(source) : null);
  if (!shownPayload) return null;
  const draft = draftText();
  const copyMode = inCopyMode();
  const slots = slotsShown();
  const rows = spellingRows(slots, shownPayload.managed);
  const full = fullConfirm(shownPayload, copyMode, slots.length > 0);
  const confirmKey = confirmLabelKey(shownPayload, copyMode, s.copiedText, draft, s.enterSends);
  const warning = copyMode ? s.copyMode!.warning : shownPayload.deliveryWarning;
  const caution = cautionLine(warning, shownPayload.deliveryNotice, t);
  const busy = work.dictationBusy;
  const tonesShown =
    s.toneOptions && !shownPayload.managed && shownPayload.directSession === undefined && shownPayload.clarification === null;
  const pressedTone: Tone | null =
    s.pendingTone ??
    (s.tone.base
      ? draft === s.tone.shown
        ? s.tone.current
        : draft === s.tone.base.text
          ? "original"
          : null
      : draft === shownPayload.text
        ? "original"
        : null);
  const editable = !closedLocally && !s.delivering;
  const openSegment = s.openBlank
    ? s.segments.find((x) => isBlankSegment(x) && x.blank.id === s.openBlank?.id)
    : undefined;
  const openBlank: Blank | null = openSegment && isBlankSegment(openSegment) ? openSegment.blank : null;
  const popupContext = () => {
    if (!openBlank) return "";
    const span = currentSpans().find((x) => x.id === openBlank.id);
    if (!span) return "";
    return draft.slice(Math.max(0, span.start - 40), span.start) + draft.slice(span.end, span.end + 40);
  };
  const chinese = hasCjk(shownPayload.text) || (shownPayload.text === "" && i18n.language.startsWith("zh"));
  const rewriting = queueRef.current?.busy === true;
  const voiceStatus = dictationRef.current?.status ?? "idle";
  const interim = dictationRef.current?.interim ?? null;

  const onPointerDown = () => {
    if (shownPayload.passiveRecovery && shownPayload.directSession !== undefined && !closedLocally) {
      invoke("pelzan_card_focus", { recoverySession: shownPayload.directSession }).catch(() => {});
    }
  };

  return (
    <div
      ref={rootRef}
      className="review-card"
      data-testid="review-card"
      data-delivering={s.delivering ? "true" : "false"}
      data-closed={closedLocally ? "true" : "false"}
      onPointerDown={onPointerDown}
    >
      <div
        ref={draftRef}
        className="review-draft"
        data-testid="review-draft"
        role="textbox"
        aria-multiline="true"
        contentEditable={editable}
        suppressContentEditableWarning
        spellCheck={false}
        autoCorrect="off"
        autoCapitalize="off"
        tabIndex={0}
      />
      {interim && (
        <div
          className="review-interim"
          data-state={interim.state}
          aria-live="polite"
          aria-label={t(interim.state === "listening" ? "transcribe.capsule.listening" : "marks.transcribing")}
        >
          {interim.text}
        </div>
      )}
      {clarificationShown() && shownPayload.clarification && (
        <div className="review-row" role="group" aria-label={shownPayload.clarification.label}>
          <span className="review-row-label">{shownPayload.clarification.label}</span>
          {shownPayload.clarification.options.map((option) => (
            <button
              key={option.id}
              type="button"
              className="review-chip"
              disabled={s.delivering || busy || closedLocally}
              onClick={() => clarify(option.text)}
            >
              {option.label}
            </button>
          ))}
        </div>
      )}
      {rows.length > 0 && (
        <div ref={spellingRef} className="review-spellings" role="group" aria-label={t("review.spellings")}>
          {rows.map(({ slot, position, choices }) => {
            const label = slot.question ?? t("review.heard", { word: slot.heard });
            const custom = shownPayload.managed && slot.allowOther === true;
            const key = `${slot.id}@${slot.start}`;
            return (
              <div key={key} className="review-row" data-slot={slot.id}>
                <span className="review-row-label">
                  {label}
                  {position && ` ${position}`}
                </span>
                {choices.map((choice) => (
                  <button
                    key={choice}
                    type="button"
                    className="review-chip"
                    aria-pressed={slot.picked === choice}
                    title={choice === slot.heard && !shownPayload.managed ? t("review.keepHeard") : undefined}
                    aria-label={choice === slot.heard && !shownPayload.managed ? `${t("review.keepHeard")}: ${choice}` : undefined}
                    disabled={closedLocally || s.delivering}
                    onClick={() => choose(slot, choice, false)}
                  >
                    {choice}
                  </button>
                ))}
                {custom && (
                  <button
                    type="button"
                    className="review-chip"
                    ref={(el) => {
                      if (el) otherButtons.current.set(key, el);
                      else otherButtons.current.delete(key);
                    }}
                    aria-expanded={s.otherOpen === key}
                    aria-pressed={slot.manual === true}
                    disabled={closedLocally || s.delivering}
                    onClick={() => {
                      s.otherOpen = s.otherOpen === key ? null : key;
                      setOtherText(slot.manual ? slot.picked ?? "" : "");
                      redraw();
                    }}
                  >
                    {t("review.other")}
                  </button>
                )}
                {custom && s.otherOpen === key && (
                  <span className="review-other">
                    <input
                      autoFocus
                      maxLength={120}
                      spellCheck={false}
                      autoComplete="off"
                      aria-label={t(slot.nameAnchor ? "review.nameSpelling" : "review.detailSpelling")}
                      placeholder={t(slot.nameAnchor ? "review.nameSpelling" : "review.detailSpelling")}
                      value={otherText}
                      onChange={(e) => setOtherText(e.target.value)}
                      onKeyDown={(e) => {
                        if (e.key === "Enter") {
                          e.preventDefault();
                          if (!e.repeat && !e.nativeEvent.isComposing && e.keyCode !== 229) choose(slot, otherText, true);
                        } else if (e.key === "Escape") {
                          e.preventDefault();
                          s.otherOpen = null;
                          redraw();
                          setTimeout(() => otherButtons.current.get(key)?.focus(), 0);
                        }
                      }}
                    />
                    <button type="button" className="review-chip" onClick={() => choose(slot, otherText, true)}>
                      {t("review.applySpelling")}
                    </button>
                  </span>
                )}
              </div>
            );
          })}
        </div>
      )}
      {(caution || s.waitingShown) && (
        <div className="review-caution" role={copyMode ? "alert" : "status"}>
          {s.waitingShown ? t("review.waitingForSpeech") : caution}
        </div>
      )}
      {full && <div className="review-hint">{t("review.continueHint")}</div>}
      {openBlank &&
        popupLayer &&
        createPortal(
          <BlankPopup
            key={openBlank.id}
            ref={popupRef}
            blank={openBlank}
            values={blankValues(openBlank, s.values[openBlank.id])}
            given={s.values[openBlank.id]}
            managed={shownPayload.managed}
            sceneId={shownPayload.sceneId}
            context={popupContext()}
            chinese={chinese}
            left={s.placement?.left ?? null}
            top={s.placement?.top ?? null}
            onChange={(field, value) => setValue(openBlank.id, field, value)}
            onPreview={(field, value) => setPreview(openBlank.id, field, value)}
            close={(delayMs) => closePopup(delayMs)}
          />,
          popupLayer,
        )}
      <div ref={footRef} className="review-foot">
        {tonesShown && (
          <div className="review-tones" role="group" aria-label={t("review.tone.group")}>
            {TONES.map((tone) => (
              <button
                key={tone}
                type="button"
                className="review-chip"
                tabIndex={-1}
                aria-pressed={pressedTone === tone}
                title={t(`review.tone.${tone}Desc`)}
                disabled={closedLocally || s.delivering}
                onMouseDown={(e) => e.preventDefault()}
                onClick={() => void pressTone(tone)}
              >
                {t(`review.tone.${tone}`)}
              </button>
            ))}
          </div>
        )}
        {s.term && (
          <button
            type="button"
            className="review-chip"
            disabled={s.term.added || closedLocally}
            onClick={() => {
              const term = state.current.term;
              if (!term || term.added) return;
              term.added = true;
              state.current.termsAdded.add(term.id);
              logUsage({ ev: "term_suggestion_added" });
              invoke("pelzan_confirm_term", { wrong: term.wrong, right: term.right }).catch(() => {});
              redraw();
            }}
          >
            {t(s.term.added ? "review.termAdded" : "review.addTerm", { word: s.term.right })}
          </button>
        )}
        <span className="review-status" role="status">
          {voiceStatus === "listening" ? (
            <i className="review-dot" data-state="listening" aria-label={t("transcribe.capsule.listening")} />
          ) : voiceStatus === "working" ? (
            <i className="review-dot" data-state="working" aria-label={t("marks.transcribing")} />
          ) : message ? (
            message.isKey ? t(message.text) : message.text
          ) : rewriting ? (
            <i className="review-working" title={t("review.rewriting")} />
          ) : (
            ""
          )}
        </span>
        {copyMode && (
          <button type="button" className="review-dismiss" disabled={closedLocally} onClick={() => cancel()}>
            {t("review.dismiss")}
          </button>
        )}
        <button
          ref={confirmRef}
          type="button"
          className="review-confirm"
          data-testid="review-confirm"
          data-full={full ? "true" : "false"}
          tabIndex={full ? 0 : -1}
          title={full ? undefined : t(confirmKey)}
          aria-label={t(confirmKey)}
          disabled={closedLocally || s.delivering || unsettled()}
          onClick={() => void confirm("click")}
        >
          {full ? `${t(confirmKey)} ↵` : "↵"}
        </button>
      </div>
    </div>
  );
}
