/**
 * The pop-up of a blank in the review card and its controls: choice (with preview and another
 * value), chips, stepper, slider, grid2d, text, the date calendar and respeak. Every change goes
 * to `onChange(field, value)`; the card applies it.
 */
import { forwardRef, useEffect, useRef, useState, type KeyboardEvent as ReactKeyboardEvent } from "react";
import { useTranslation } from "react-i18next";
import { invoke } from "../bridge/core";
import {
  addMonths,
  blankDisplayType,
  clamp01,
  condHolds,
  formatDateRange,
  formatIsoDate,
  formatLeafValue,
  monthGrid,
  parseDateRange,
  pickRangeDay,
  renderBlank,
  snapToStep,
  stepValue,
  uiLeaves,
  type Blank,
  type BlankValues,
  type DateValue,
  type LeafValue,
  type UiNode,
} from "../shared/blanks";
import { recordClip, type ClipCapture } from "../voice/clip";
import { transcribeClip } from "../voice/transcribe";

export const DATE_CLOSE_MS = 900;
export const SLIDER_THUMB_PX = 18;
const MONTH_NAMES = [
  "January", "February", "March", "April", "May", "June",
  "July", "August", "September", "October", "November", "December",
];
const HEADS_ZH = ["日", "一", "二", "三", "四", "五", "六"];
const HEADS_EN = ["Su", "Mo", "Tu", "We", "Th", "Fr", "Sa"];
const TRAILING = /[。.!！?？]+$/;

/** Labels a date pick produced, with the ISO form behind each; kept for the page's lifetime. */
const dateMemory = new Map<string, string>();

export interface PopupContext {
  blank: Blank;
  values: BlankValues;
  /** Fields given a value by the user or the payload (a managed choice without one shows none chosen). */
  given: BlankValues | undefined;
  managed: boolean;
  sceneId: string;
  /** The last 40 characters before the blank and the first 40 after it. */
  context: string;
  chinese: boolean;
  onChange(field: string, value: LeafValue): void;
  onPreview(field: string, value: LeafValue | null): void;
  close(delayMs?: number): void;
}

export interface BlankPopupProps extends PopupContext {
  left: number | null;
  top: number | null;
}

type Obj = Record<string, unknown>;

/** Inserts spoken text at a voice field's selection, as a typed change would. */
function voiceInsert(input: HTMLInputElement, text: string, set: (v: string) => void) {
  const start = input.selectionStart ?? input.value.length;
  const end = input.selectionEnd ?? start;
  const next = input.value.slice(0, start) + text + input.value.slice(end);
  set(next);
  requestAnimationFrame(() => input.setSelectionRange(start + text.length, start + text.length));
}

function VoiceInput(props: {
  value: string;
  label: string;
  placeholder?: string;
  onValue(v: string): void;
  onCommit(): void;
  onEnter(): void;
  onEscape?(): void;
}) {
  const ref = useRef<HTMLInputElement>(null);
  const { onValue } = props;
  useEffect(() => {
    const input = ref.current;
    if (!input) return;
    input.focus({ preventScroll: true });
    const onVoice = (event: Event) => {
      const text = (event as CustomEvent<{ text?: unknown }>).detail?.text;
      if (typeof text === "string" && text !== "") voiceInsert(input, text, onValue);
    };
    input.addEventListener("pz-voice", onVoice);
    return () => input.removeEventListener("pz-voice", onVoice);
  }, [onValue]);
  const onKeyDown = (e: ReactKeyboardEvent<HTMLInputElement>) => {
    // Keys stay in the field, except Escape of a field without its own (it closes the pop-up).
    if (e.key !== "Escape" || props.onEscape) e.stopPropagation();
    if (e.key === "Enter" && !e.nativeEvent.isComposing && e.keyCode !== 229) {
      e.preventDefault();
      props.onEnter();
    } else if (e.key === "Escape" && props.onEscape) {
      e.preventDefault();
      props.onEscape();
    }
  };
  return (
    <input
      ref={ref}
      className="blank-input"
      data-voice="true"
      aria-label={props.label}
      placeholder={props.placeholder}
      value={props.value}
      spellCheck={false}
      autoComplete="off"
      onChange={(e) => props.onValue(e.target.value)}
      onBlur={props.onCommit}
      onKeyDown={onKeyDown}
      onKeyUp={(e) => e.stopPropagation()}
    />
  );
}

function ChoiceControl({ node, ctx }: { node: Obj; ctx: PopupContext }) {
  const { t } = useTranslation();
  const field = String(node.field);
  const options = (node.options as string[]) ?? [];
  const shownValue = ctx.managed && (ctx.given?.[field] === undefined || ctx.given?.[field] === null) ? null : ctx.values[field];
  const current = typeof shownValue === "string" ? shownValue : null;
  const [editing, setEditing] = useState(false);
  const [text, setText] = useState("");
  const other = current !== null && !options.includes(current);
  const commit = () => {
    const v = text.trim();
    setEditing(false);
    if (v !== "" && v !== current) ctx.onChange(field, v);
  };
  return (
    <div className="blank-choice" onPointerLeave={() => ctx.onPreview(field, null)}>
      {options.map((option) => (
        <button
          key={option}
          type="button"
          className="blank-chip"
          aria-pressed={current === option}
          onPointerEnter={() => ctx.onPreview(field, option)}
          onFocus={() => ctx.onPreview(field, option)}
          onBlur={() => ctx.onPreview(field, null)}
          onClick={() => {
            ctx.onPreview(field, null);
            ctx.onChange(field, option);
            ctx.close();
          }}
        >
          {option}
        </button>
      ))}
      {editing ? (
        <VoiceInput
          value={text}
          label={t("marks.somethingElse")}
          placeholder={t("marks.somethingElsePlaceholder")}
          onValue={setText}
          onCommit={commit}
          onEnter={commit}
          onEscape={() => setEditing(false)}
        />
      ) : (
        <button
          type="button"
          className="blank-chip blank-chip-wide"
          aria-pressed={other}
          onClick={() => {
            setText(other ? (current as string) : "");
            setEditing(true);
          }}
        >
          {other ? current : `+ ${t("marks.somethingElse")}`}
        </button>
      )}
    </div>
  );
}

function ChipsControl({ node, ctx }: { node: Obj; ctx: PopupContext }) {
  const field = String(node.field);
  const options = (node.options as string[]) ?? [];
  const value = Array.isArray(ctx.values[field]) ? (ctx.values[field] as string[]) : [];
  const max = typeof node.max === "number" && node.max > 0 ? node.max : Infinity;
  const toggle = (option: string) => {
    let next = value.includes(option) ? value.filter((v) => v !== option) : [...value, option];
    if (next.length > max) next = next.slice(next.length - max);
    ctx.onChange(field, next);
  };
  return (
    <div className="blank-choice">
      {options.map((option) => (
        <button key={option} type="button" className="blank-chip" aria-pressed={value.includes(option)} onClick={() => toggle(option)}>
          {option}
        </button>
      ))}
    </div>
  );
}

function NumberControl({ node, ctx }: { node: Obj; ctx: PopupContext }) {
  const { t } = useTranslation();
  const field = String(node.field);
  const range = { min: Number(node.min), max: Number(node.max), step: Number(node.step) };
  const value = typeof ctx.values[field] === "number" ? (ctx.values[field] as number) : range.min;
  const railRef = useRef<HTMLDivElement>(null);
  if (node.type === "stepper") {
    return (
      <div className="blank-stepper">
        <button type="button" className="blank-chip" aria-label={t("marks.less")} disabled={value <= range.min} onClick={() => ctx.onChange(field, stepValue(value, -1, range))}>
          −
        </button>
        <span className="blank-number">{formatLeafValue(undefined, value)}</span>
        <button type="button" className="blank-chip" aria-label={t("marks.more")} disabled={value >= range.max} onClick={() => ctx.onChange(field, stepValue(value, 1, range))}>
          +
        </button>
      </div>
    );
  }
  const steps = (range.max - range.min) / range.step;
  const fraction = range.max > range.min ? (value - range.min) / (range.max - range.min) : 0;
  const fromPointer = (clientX: number) => {
    const rail = railRef.current;
    if (!rail) return;
    const box = rail.getBoundingClientRect();
    const usable = Math.max(1, box.width - SLIDER_THUMB_PX);
    const f = clamp01((clientX - box.left - SLIDER_THUMB_PX / 2) / usable);
    const next = snapToStep(range.min + f * (range.max - range.min), range.min, range.max, range.step);
    if (next !== value) ctx.onChange(field, next);
  };
  return (
    <div
      ref={railRef}
      className="blank-slider"
      role="slider"
      tabIndex={0}
      aria-valuemin={range.min}
      aria-valuemax={range.max}
      aria-valuenow={value}
      onPointerDown={(e) => {
        e.currentTarget.setPointerCapture?.(e.pointerId);
        fromPointer(e.clientX);
      }}
      onPointerMove={(e) => {
        if (e.buttons & 1) fromPointer(e.clientX);
      }}
      onKeyDown={(e) => {
        const delta = e.key === "ArrowRight" || e.key === "ArrowUp" ? 1 : e.key === "ArrowLeft" || e.key === "ArrowDown" ? -1 : 0;
        if (delta === 0) return;
        e.preventDefault();
        e.stopPropagation();
        const next = stepValue(value, delta, range);
        if (next !== value) ctx.onChange(field, next);
      }}
    >
      <span className="blank-slider-fill" style={{ width: `calc(${fraction} * (100% - ${SLIDER_THUMB_PX}px) + ${SLIDER_THUMB_PX / 2}px)` }} />
      {steps <= 12 &&
        Array.from({ length: Math.round(steps) + 1 }, (_, i) => (
          <i key={i} className="blank-slider-tick" style={{ left: `calc(${i / Math.max(1, steps)} * (100% - ${SLIDER_THUMB_PX}px) + ${SLIDER_THUMB_PX / 2}px)` }} />
        ))}
      <span className="blank-slider-thumb" style={{ left: `calc(${fraction} * (100% - ${SLIDER_THUMB_PX}px))`, width: SLIDER_THUMB_PX, height: SLIDER_THUMB_PX }} />
    </div>
  );
}

function GridControl({ node, ctx }: { node: Obj; ctx: PopupContext }) {
  const field = String(node.field);
  const x = (node.x as string[]) ?? [];
  const y = (node.y as string[]) ?? [];
  const value = Array.isArray(ctx.values[field]) ? (ctx.values[field] as number[]) : [0.5, 0.5];
  const set = (e: React.PointerEvent<HTMLDivElement>) => {
    const box = e.currentTarget.getBoundingClientRect();
    ctx.onChange(field, [clamp01((e.clientX - box.left) / Math.max(1, box.width)), clamp01((e.clientY - box.top) / Math.max(1, box.height))]);
  };
  return (
    <div className="blank-grid">
      <span className="blank-axis">{y[0]}</span>
      <div className="blank-grid-row">
        <span className="blank-axis">{x[0]}</span>
        <div
          className="blank-pad"
          onPointerDown={(e) => {
            e.currentTarget.setPointerCapture?.(e.pointerId);
            set(e);
          }}
          onPointerMove={(e) => {
            if (e.buttons & 1) set(e);
          }}
        >
          <i className="blank-pad-dot" style={{ left: `${(value[0] ?? 0.5) * 100}%`, top: `${(value[1] ?? 0.5) * 100}%` }} />
        </div>
        <span className="blank-axis">{x[x.length - 1]}</span>
      </div>
      <span className="blank-axis">{y[y.length - 1]}</span>
    </div>
  );
}

function TextControl({ node, ctx }: { node: Obj; ctx: PopupContext }) {
  const field = String(node.field);
  const current = typeof ctx.values[field] === "string" ? (ctx.values[field] as string) : "";
  const [text, setText] = useState(current);
  const hint = typeof node.hint === "string" && node.hint !== "" ? node.hint : field;
  const commit = () => {
    const v = text.trim();
    if (v !== current) ctx.onChange(field, v);
  };
  return (
    <VoiceInput
      value={text}
      label={hint}
      placeholder={hint}
      onValue={setText}
      onCommit={commit}
      onEnter={() => {
        commit();
        ctx.close();
      }}
    />
  );
}

function DateControl({ node, ctx }: { node: Obj; ctx: PopupContext }) {
  const { t } = useTranslation();
  const field = String(node.field);
  const label = typeof ctx.values[field] === "string" ? (ctx.values[field] as string) : "";
  const memoryKey = `${ctx.blank.id}\u0000${field}\u0000${label}`;
  const range = parseDateRange(dateMemory.get(memoryKey) ?? node.iso);
  const rangeMode = node.range === true || (typeof node.iso === "string" && node.iso.includes("/"));
  const today = new Date();
  const todayValue: DateValue = { y: today.getFullYear(), m: today.getMonth() + 1, d: today.getDate() };
  const [month, setMonth] = useState(() => (range ? { y: range.from.y, m: range.from.m } : { y: todayValue.y, m: todayValue.m }));
  const [anchor, setAnchor] = useState<DateValue | null>(null);
  const [picked, setPicked] = useState(range);
  const key = (d: DateValue) => d.y * 10000 + d.m * 100 + d.d;
  const pick = (day: number) => {
    const clicked = { y: month.y, m: month.m, d: day };
    const result = pickRangeDay(clicked, rangeMode, anchor);
    setAnchor(result.anchor);
    setPicked({ from: result.from, to: result.to });
    const text = formatDateRange(result.from, result.to, ctx.chinese, todayValue.y);
    const iso = key(result.from) === key(result.to) ? formatIsoDate(result.from) : `${formatIsoDate(result.from)}/${formatIsoDate(result.to)}`;
    dateMemory.set(`${ctx.blank.id}\u0000${field}\u0000${text}`, iso);
    ctx.onChange(field, text);
    if (!result.anchor) ctx.close(DATE_CLOSE_MS);
  };
  const title = ctx.chinese ? `${month.y}年${month.m}月` : `${MONTH_NAMES[month.m - 1]} ${month.y}`;
  return (
    <div className="blank-date">
      <div className="blank-date-caption">
        <button type="button" className="blank-chip" aria-label={t("marks.prevMonth")} onClick={() => setMonth(addMonths(month.y, month.m, -1))}>
          ‹
        </button>
        <span className="blank-date-title">{title}</span>
        <button type="button" className="blank-chip" aria-label={t("marks.nextMonth")} onClick={() => setMonth(addMonths(month.y, month.m, 1))}>
          ›
        </button>
      </div>
      <table className="blank-calendar" role="grid">
        <thead>
          <tr>
            {(ctx.chinese ? HEADS_ZH : HEADS_EN).map((h) => (
              <th key={h}>{h}</th>
            ))}
          </tr>
        </thead>
        <tbody>
          {monthGrid(month.y, month.m).map((week, w) => (
            <tr key={w}>
              {week.map((day, i) => {
                if (day === null) return <td key={i} />;
                const k = month.y * 10000 + month.m * 100 + day;
                const inside = picked !== null && k >= key(picked.from) && k <= key(picked.to);
                const end = picked !== null && (k === key(picked.from) || k === key(picked.to));
                return (
                  <td key={i}>
                    <button
                      type="button"
                      className="blank-day"
                      data-inside={inside ? "true" : undefined}
                      data-end={end ? "true" : undefined}
                      data-today={k === key(todayValue) ? "true" : undefined}
                      aria-selected={end}
                      data-selected-end={picked !== null && k === key(picked.to) ? "true" : undefined}
                      onClick={() => pick(day)}
                    >
                      {day}
                    </button>
                  </td>
                );
              })}
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

/** A heard word without its trailing sentence punctuation. */
export const respokenValue = (text: string) => text.trim().replace(TRAILING, "").trim();

function RespeakControl({ node, ctx }: { node: Obj; ctx: PopupContext }) {
  const { t } = useTranslation();
  const field = String(node.field);
  const [phase, setPhase] = useState<"idle" | "recording" | "transcribing">("idle");
  const [level, setLevel] = useState(0);
  // A text key of ours, or an error's own text.
  const [note, setNote] = useState<{ key?: string; text?: string } | null>(null);
  const capture = useRef<ClipCapture | null>(null);
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
      capture.current?.stop();
    };
  }, []);
  const defaultText = typeof node.default === "string" ? node.default : "";
  const current = typeof ctx.values[field] === "string" ? (ctx.values[field] as string) : "";
  const press = async () => {
    if (phase === "recording") {
      capture.current?.stop();
      return;
    }
    if (phase !== "idle") return;
    setNote(null);
    setPhase("recording");
    const clipCapture = recordClip({ onLevel: (rms) => alive.current && setLevel(rms) });
    capture.current = clipCapture;
    try {
      const clip = await clipCapture.done;
      if (!alive.current) return;
      setLevel(0);
      if (!clip) {
        setNote({ key: "review.noSound" });
        return;
      }
      setPhase("transcribing");
      const heard = await transcribeClip(invoke, { sceneId: ctx.sceneId, bytes: clip.bytes, initialPrompt: ctx.context });
      if (!alive.current) return;
      const value = respokenValue(heard);
      if (value === "") setNote({ key: "review.noSpeech" });
      else ctx.onChange(field, value);
    } catch (error) {
      if (alive.current) setNote({ text: typeof error === "string" ? error : error instanceof Error ? error.message : String(error) });
    } finally {
      capture.current = null;
      if (alive.current) setPhase("idle");
    }
  };
  const scale = 1 + 0.3 * Math.min(1, level * 25);
  const hint = typeof node.hint === "string" ? node.hint : "";
  return (
    <div className="blank-respeak">
      <div className="blank-choice">
        <button type="button" className="blank-chip" data-phase={phase} disabled={phase === "transcribing"} onClick={() => void press()}>
          <svg className="blank-mic" viewBox="0 0 16 16" aria-hidden="true" style={{ transform: `scale(${scale.toFixed(3)})` }}>
            <rect x="5.5" y="1.5" width="5" height="9" rx="2.5" />
            <path d="M3 8a5 5 0 0 0 10 0M8 13v2" />
          </svg>
          {t(phase === "recording" ? "marks.done" : phase === "transcribing" ? "marks.transcribing" : "marks.sayAgain")}
        </button>
        {current !== defaultText && (
          <button type="button" className="blank-chip" onClick={() => ctx.onChange(field, defaultText)}>
            {defaultText}
          </button>
        )}
      </div>
      <div className="blank-note" role="status">
        {note ? (note.key ? t(note.key) : note.text) : hint}
      </div>
    </div>
  );
}

function Control({ node, ctx }: { node: UiNode; ctx: PopupContext }) {
  const n = node as unknown as Obj;
  switch (n.type) {
    case "group":
      return (
        <div className="blank-group" data-layout={n.layout === "row" ? "row" : "column"}>
          {((n.children as UiNode[]) ?? []).map((child, i) => (
            <Control key={i} node={child} ctx={ctx} />
          ))}
        </div>
      );
    case "when": {
      const flat: Record<string, LeafValue> = {};
      for (const [field, value] of Object.entries(ctx.values)) flat[field] = value;
      return condHolds({ field: n.field, equals: n.equals }, flat) ? <Control node={n.child as UiNode} ctx={ctx} /> : null;
    }
    case "choice":
      return <ChoiceControl node={n} ctx={ctx} />;
    case "chips":
      return <ChipsControl node={n} ctx={ctx} />;
    case "stepper":
    case "slider":
      return <NumberControl node={n} ctx={ctx} />;
    case "grid2d":
      return <GridControl node={n} ctx={ctx} />;
    case "text":
      return <TextControl node={n} ctx={ctx} />;
    case "date":
      return <DateControl node={n} ctx={ctx} />;
    case "respeak":
      return <RespeakControl node={n} ctx={ctx} />;
    default:
      return null;
  }
}

export const BlankPopup = forwardRef<HTMLDivElement, BlankPopupProps>(function BlankPopup(props, ref) {
  const { t } = useTranslation();
  const { blank } = props;
  const leaves = uiLeaves(blank.ui);
  const display = blankDisplayType(blank);
  const showValue = display === "date" || display === "number";
  return (
    <div
      ref={ref}
      className="blank-popup"
      role="dialog"
      aria-label={blank.label}
      data-popup-for={blank.id}
      style={{ left: props.left ?? -10000, top: props.top ?? -10000 }}
      onMouseDown={(e) => {
        if (!(e.target instanceof HTMLInputElement)) e.preventDefault();
      }}
    >
      <div className="blank-head">
        <span className="blank-label">{blank.label}</span>
        {leaves[0]?.type === "chips" && <span className="blank-hint">{t("marks.pickAny")}</span>}
        {showValue && <span className="blank-value">{renderBlank(blank, props.values)}</span>}
      </div>
      <div className="blank-body">
        <Control node={blank.ui} ctx={props} />
      </div>
    </div>
  );
});
