/**
 * The practice dictations of the onboarding: the three exercises and the step's texts in both
 * languages (built in, not translation keys), the checking of a practice result, and the one
 * reducer every change of the practice state goes through.
 */

export type PracticeApp = "chat" | "mail" | "notes";
export type PracticeScene = "chat" | "email" | "docs";

export interface Exercise {
  app: PracticeApp;
  appName: string;
  heading?: string;
  title: string;
  subtitle: string;
  fields: { label: string; value: string }[];
  say: string;
  example: string;
}

export const PRACTICE_SCENES: Record<PracticeApp, PracticeScene> = { chat: "chat", mail: "email", notes: "docs" };

export interface PracticeTexts {
  back: string;
  skip: string;
  step: (n: number, total: number) => string;
  hold: (trigger: string) => string;
  release: string;
  listening: string;
  processing: string;
  youSaid: string;
  pelzanWrote: string;
  rawOnly: string;
  polishFailed: string;
  missed: (trigger: string) => string;
  showExample: string;
  exampleBadge: string;
  exampleSaid: string;
  dictateInstead: string;
  tryAgain: string;
  continue: string;
  finish: string;
  localOnly: string;
  triggers: Record<string, string>;
}

const EN: PracticeTexts = {
  back: "Back",
  skip: "Skip this one",
  step: (n, total) => `Exercise ${n} of ${total}`,
  hold: (trigger) => `${trigger} and say:`,
  release: "Let go when you’re done.",
  listening: "Listening…",
  processing: "Polishing…",
  youSaid: "What you said",
  pelzanWrote: "Pelzan wrote",
  rawOnly: "Polishing isn’t set up, so this is exactly what you said.",
  polishFailed: "Polishing didn’t finish this time, so this is exactly what you said. Try again when you’re ready.",
  missed: (trigger) => `Didn’t catch anything. ${trigger} and try again.`,
  showExample: "Can’t speak right now? Show an example",
  exampleBadge: "Example — not your recording",
  exampleSaid: "Spoken",
  dictateInstead: "Dictate it myself",
  tryAgain: "Try again",
  continue: "Continue",
  finish: "Finish",
  localOnly: "Results stay on this screen and aren’t added to history.",
  triggers: { keyboardWin: "Hold right Ctrl", fn: "Hold Fn" },
};

const ZH: PracticeTexts = {
  back: "返回",
  skip: "跳过这一题",
  step: (n, total) => `练习 ${n} / ${total}`,
  hold: (trigger) => `${trigger}，说：`,
  release: "说完松开。",
  listening: "正在听…",
  processing: "正在润色…",
  youSaid: "你说的原话",
  pelzanWrote: "Pelzan 写成",
  rawOnly: "还没有可用的润色，下面就是你说的原话。",
  polishFailed: "这次润色没有完成，下面是你说的原话。可以再试一次。",
  missed: (trigger) => `没有听到内容。${trigger}，再试一次。`,
  showExample: "现在不方便说话？看看示例",
  exampleBadge: "示例，不是你的录音",
  exampleSaid: "说的是",
  dictateInstead: "我自己说一遍",
  tryAgain: "再试一次",
  continue: "继续",
  finish: "完成",
  localOnly: "练习结果只显示在这里，不会发消息或写入历史。",
  triggers: { keyboardWin: "按住右侧 Ctrl", fn: "按住 Fn" },
};

const EXERCISES_EN: Exercise[] = [
  {
    app: "chat",
    appName: "Slack scenario",
    heading: "# product-launch",
    title: "Change your mind mid-sentence",
    subtitle: "Pelzan drops the “um”s and keeps the detail you actually meant.",
    fields: [],
    say: "Um, hey team, the design review is moving to Thursday at 2, no wait, actually 3.",
    example: "Hey team, the design review is moving to Thursday at 3.",
  },
  {
    app: "mail",
    appName: "Gmail scenario",
    title: "Write an email out loud",
    subtitle: "Talk the way you normally would. Pelzan lays out the greeting, body and sign-off.",
    fields: [
      { label: "To", value: "Maya Lindqvist" },
      { label: "Subject", value: "Deck review" },
    ],
    say: "Hi Maya, uh, thanks for sending the deck over. Could we go through it on Tuesday morning? Best, Sam.",
    example: "Hi Maya,\n\nThanks for sending the deck over. Could we go through it on Tuesday morning?\n\nBest,\nSam",
  },
  {
    app: "notes",
    appName: "Notion scenario",
    heading: "Trip prep",
    title: "Turn quick notes into a list",
    subtitle: "Try speaking quietly close to the microphone. Pelzan turns your notes into a list.",
    fields: [],
    say: "For the trip I need chargers, my passport, and, um, a rain jacket.",
    example: "For the trip:\n- Chargers\n- Passport\n- Rain jacket",
  },
];

const EXERCISES_ZH: Exercise[] = [
  {
    app: "chat",
    appName: "Slack 场景",
    heading: "# 产品发布",
    title: "说错了，直接改口",
    subtitle: "去掉「嗯」「那个」，只留下你真正想说的细节。",
    fields: [],
    say: "嗯，大家好，设计评审改到周四下午两点，不对，是三点。",
    example: "大家好，设计评审改到周四下午三点。",
  },
  {
    app: "mail",
    appName: "Gmail 场景",
    title: "张口写一封邮件",
    subtitle: "像平时说话一样讲，Pelzan 帮你排好称呼、正文和落款。",
    fields: [
      { label: "收件人", value: "周雨桐" },
      { label: "主题", value: "方案评审" },
    ],
    say: "雨桐你好，呃，谢谢你把方案发过来，我们周二上午一起过一遍可以吗？祝好，林舟。",
    example: "雨桐你好：\n\n谢谢你把方案发过来，我们周二上午一起过一遍可以吗？\n\n祝好，\n林舟",
  },
  {
    app: "notes",
    appName: "Notion 场景",
    heading: "出差准备",
    title: "随口一说，整理成清单",
    subtitle: "靠近麦克风，轻声说出来。Pelzan 帮你把要点整理成清单。",
    fields: [],
    say: "出差要带充电器、护照，嗯，还有一件雨衣。",
    example: "出差要带：\n- 充电器\n- 护照\n- 雨衣",
  },
];

const isChinese = (language: string) => language.toLowerCase().startsWith("zh");

export function practiceTexts(language: string): PracticeTexts {
  return isChinese(language) ? ZH : EN;
}

export function practiceExercises(language: string): Exercise[] {
  return isChinese(language) ? EXERCISES_ZH : EXERCISES_EN;
}

/** The phrase for holding a trigger; an unknown id takes the phrase of `fn`. */
export function triggerPhrase(texts: PracticeTexts, triggerKey: string): string {
  return texts.triggers[triggerKey] ?? texts.triggers.fn;
}

export const LAST_EXERCISE = 2;

// ---- results ----

export interface PracticeResult {
  rawText: string;
  text: string;
  durationSeconds: number;
  polished: boolean;
  error?: "polish";
}

/** A checked `onboarding-practice-result` payload, or null when it carries no text `rawText`. */
export function checkPracticeResult(payload: unknown): PracticeResult | null {
  if (!payload || typeof payload !== "object") return null;
  const p = payload as Record<string, unknown>;
  if (typeof p.rawText !== "string") return null;
  const text = typeof p.text === "string" && p.text.trim() !== "" ? p.text : p.rawText;
  const duration = typeof p.durationSeconds === "number" && Number.isFinite(p.durationSeconds) ? Math.max(0, p.durationSeconds) : 0;
  const result: PracticeResult = { rawText: p.rawText, text, durationSeconds: duration, polished: p.polished === true };
  if (p.error !== undefined && p.error !== null && p.error !== false && p.error !== "") result.error = "polish";
  return result;
}

// ---- state ----

export interface Slot {
  result: PracticeResult | null;
  hidden: boolean;
  example: boolean;
  skipped: boolean;
}

export type Talk = "idle" | "listening" | "processing";
export type Note = "missed" | "polishFailed" | null;

export interface PracticeState {
  index: number;
  slots: Slot[];
  talk: Talk;
  captureFor: number | null;
  note: Note;
}

export type PracticeAction =
  | { type: "voice"; status: string }
  | { type: "idle" }
  | { type: "result"; result: PracticeResult }
  | { type: "retry" }
  | { type: "example"; on: boolean }
  | { type: "skip" }
  | { type: "next" }
  | { type: "back" };

const EMPTY_SLOT: Slot = { result: null, hidden: false, example: false, skipped: false };

export function initialPracticeState(): PracticeState {
  return { index: 0, slots: [EMPTY_SLOT, EMPTY_SLOT, EMPTY_SLOT], talk: "idle", captureFor: null, note: null };
}

function updateSlot(state: PracticeState, at: number, patch: Partial<Slot>): Slot[] {
  return state.slots.map((slot, i) => (i === at ? { ...slot, ...patch } : slot));
}

export function practiceReducer(state: PracticeState, action: PracticeAction): PracticeState {
  switch (action.type) {
    case "voice":
      if (action.status === "recording") return { ...state, talk: "listening", captureFor: state.index, note: null };
      return { ...state, talk: "processing", captureFor: state.captureFor ?? state.index };
    case "idle": {
      const missed = state.talk === "processing" && state.captureFor === state.index;
      return { ...state, talk: "idle", captureFor: null, note: missed ? "missed" : state.note };
    }
    case "result": {
      const target = state.captureFor ?? state.index;
      const current = target === state.index;
      const base = { ...state, talk: "idle" as const, captureFor: null };
      if (action.result.rawText.trim() === "") return { ...base, note: current ? "missed" : state.note };
      return {
        ...base,
        slots: updateSlot(state, target, { result: action.result, hidden: false, example: false, skipped: false }),
        note: current ? (action.result.error ? "polishFailed" : null) : state.note,
      };
    }
    case "retry":
      return { ...state, slots: updateSlot(state, state.index, { hidden: true, example: false }), note: null };
    case "example":
      return { ...state, slots: updateSlot(state, state.index, { example: action.on }), note: null };
    case "skip":
      return {
        ...state,
        slots: updateSlot(state, state.index, { skipped: true }),
        index: Math.min(state.index + 1, LAST_EXERCISE),
        note: null,
      };
    case "next":
      return { ...state, index: Math.min(state.index + 1, LAST_EXERCISE), note: null };
    case "back":
      return { ...state, index: Math.max(state.index - 1, 0), note: null };
  }
}

export type SlotView = "result" | "example" | "prompt";

export function slotView(slot: Slot): SlotView {
  if (slot.result && !slot.hidden) return "result";
  if (slot.example) return "example";
  return "prompt";
}

export function isBusy(state: PracticeState): boolean {
  return state.talk !== "idle" && state.captureFor === state.index;
}

/** What the results step gets: every slot's result with a non-blank raw text, hidden ones too. */
export function practiceSamples(state: PracticeState): { rawText: string; durationSeconds: number }[] {
  return state.slots.flatMap((slot) =>
    slot.result && slot.result.rawText.trim() !== ""
      ? [{ rawText: slot.result.rawText, durationSeconds: slot.result.durationSeconds }]
      : [],
  );
}
