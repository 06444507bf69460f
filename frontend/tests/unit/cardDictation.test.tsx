import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { beforeEach, describe, expect, it, onTestFinished } from "vitest";
import { i18n } from "../../src/i18n";
import { fieldText, joinInterim } from "../../src/float/cardDictation";
import type { ReviewPayload } from "../../src/float/panelModel";
import { ReviewCard } from "../../src/float/ReviewCard";
import type { ClipCapture, ClipOptions, WavClip } from "../../src/voice/clip";
import { FakeNative } from "../support/fakeNative";
import { advance, useFakeClock } from "./timers";

describe("interim line and field text", () => {
  it.each([
    [["你好", "world"], "你好world"],
    [["hello", "world"], "hello world"],
    [[" hello ", "", "，好"], "hello，好"],
  ])("joins %j as %s", (parts, text) => {
    expect(joinInterim(parts)).toBe(text);
  });

  it("normalises text for a pop-up field", () => {
    expect(fieldText("明天下午三点。")).toBe("明天下午三点");
    expect(fieldText("  next   Tuesday?! ")).toBe("next Tuesday");
  });
});

const clip: WavClip = { bytes: new Uint8Array([1, 2, 3]), sampleRate: 16000, samples: 1, durationMs: 1000 };

function setup(payload: ReviewPayload) {
  void i18n.changeLanguage("en");
  const fake = new FakeNative("float-panel").install();
  for (const cmd of ["pelzan_log", "pelzan_card_target", "pelzan_cancel", "pelzan_commit", "pelzan_get_settings", "pelzan_discard_wav"]) fake.on(cmd, null);
  let saved = 0;
  fake.on("pelzan_save_wav", () => `/tmp/clip-${++saved}.wav`);
  // Transcriptions wait until the test answers them, newest or oldest first.
  const waiting: { args: Record<string, unknown>; resolve(v: unknown): void; reject(e: unknown): void }[] = [];
  fake.on("transcribe_audio", (args) => new Promise((resolve, reject) => waiting.push({ args, resolve, reject })));
  const transcribe = {
    get waiting() {
      return waiting.length;
    },
    get pendingArgs() {
      return waiting.map((w) => w.args);
    },
    resolve: (v: unknown) => waiting.shift()!.resolve(v),
    reject: (e: unknown) => waiting.shift()!.reject(e),
    heardLast: (v: unknown) => waiting.pop()!.resolve(v),
  };
  const revise = fake.deferred("pelzan_card_revise");
  const clips: { options: ClipOptions; resolve(v: WavClip | null): void; reject(e: unknown): void; stopped: boolean }[] = [];
  const recordClip = (options: ClipOptions = {}): ClipCapture => {
    let resolve!: (v: WavClip | null) => void;
    let reject!: (e: unknown) => void;
    const done = new Promise<WavClip | null>((res, rej) => {
      resolve = res;
      reject = rej;
    });
    const entry = { options, resolve, reject, stopped: false };
    clips.push(entry);
    return { done, stop: () => void (entry.stopped = true), snapshot: () => null };
  };
  const layer = document.createElement("div");
  document.body.append(layer);
  onTestFinished(() => layer.remove());
  render(<ReviewCard payload={payload} popupLayer={layer} settled onRoom={() => {}} roomSide="above" recordClip={recordClip} />);
  const draft = screen.getByTestId("review-draft");
  const hold = (state: "down" | "up", discard = false) =>
    act(() => {
      window.dispatchEvent(new CustomEvent("pz-card-hold", { detail: { state, discard } }));
    });
  const settle = () => act(async () => {});
  /** One utterance: hold down and up, its clip recorded. */
  const speak = async () => {
    hold("down");
    hold("up");
    clips[clips.length - 1].resolve(clip);
    await settle();
  };
  const select = (start: number, end: number) => {
    draft.focus();
    const range = document.createRange();
    range.setStart(draft.firstChild!, start);
    range.setEnd(draft.firstChild!, end);
    document.getSelection()!.removeAllRanges();
    document.getSelection()!.addRange(range);
  };
  const type = (text: string) =>
    act(() => {
      draft.dispatchEvent(new InputEvent("beforeinput", { inputType: "insertText", data: text, bubbles: true, cancelable: true }));
    });
  const logged = () => fake.callsOf("pelzan_log").map((c) => c.args.event as Record<string, unknown>);
  return { fake, transcribe, revise, clips, draft, hold, speak, settle, select, type, logged, layer };
}

describe("speaking into the review card", () => {
  beforeEach(() => useFakeClock());

  it("applies two utterances in the order spoken even when the second is heard first", async () => {
    const card = setup({ text: "Hi", sceneId: "general" });
    await card.settle();
    await card.speak();
    await card.speak();
    expect(card.clips[0].options).toEqual({ silenceMs: 600_000, noSpeechMs: 600_000, maxMs: 120_000 });
    expect(card.transcribe.waiting).toBe(2);
    const [first, second] = card.transcribe.pendingArgs;
    expect(first).toMatchObject({ request: { audioPath: "/tmp/clip-1.wav", initialPrompt: "Hi" } });
    expect(second).toMatchObject({ request: { audioPath: "/tmp/clip-2.wav" } });
    // The second utterance is heard first: nothing is revised until the first is heard and applied.
    card.transcribe.heardLast({ text: "two" });
    await card.settle();
    expect(card.revise.waiting).toBe(0);
    card.transcribe.resolve({ text: "one" });
    await card.settle();
    expect(card.revise.pendingArgs).toEqual([{ speech: "one", draft: "Hi", target: null, caret: null }]);
    card.revise.resolve({ success: true, text: "Hi one" });
    await card.settle();
    expect(card.draft.textContent).toBe("Hi one");
    expect(card.revise.pendingArgs).toEqual([{ speech: "two", draft: "Hi one", target: null, caret: null }]);
    card.revise.resolve({ success: true, text: "Hi one two" });
    await card.settle();
    expect(card.draft.textContent).toBe("Hi one two");
    expect(card.fake.callsOf("pelzan_discard_wav").map((c) => c.args.path).sort()).toEqual(["/tmp/clip-1.wav", "/tmp/clip-2.wav"]);
  });

  it("re-sends a revision made stale by typing at most twice, then drops it", async () => {
    const card = setup({ text: "Hi", sceneId: "general" });
    await card.settle();
    await card.speak();
    card.transcribe.resolve({ text: "more" });
    await card.settle();
    for (let i = 0; i < 3; i++) {
      card.select(0, 0);
      card.type("x");
      card.revise.resolve({ success: true, text: "changed" });
      await card.settle();
    }
    expect(card.fake.callsOf("pelzan_card_revise")).toHaveLength(3);
    expect(card.draft.textContent).toBe("xxxHi");
    expect(screen.getByText("Couldn't rewrite it; your text is unchanged")).toBeInTheDocument();
    expect(card.logged().filter((e) => e.ev === "card_dictation").map((e) => e.result)).toEqual(["rebase", "rebase", "stale"]);
  });

  it("drops a rewrite whose selected text was deleted with selection_gone", async () => {
    const card = setup({ text: "keep this part", sceneId: "general" });
    await card.settle();
    card.select(5, 9);
    await card.speak();
    card.select(4, 9);
    act(() => {
      card.draft.dispatchEvent(new InputEvent("beforeinput", { inputType: "deleteContentBackward", bubbles: true, cancelable: true }));
    });
    card.transcribe.resolve({ text: "that" });
    await card.settle();
    expect(card.fake.callsOf("pelzan_card_revise")).toHaveLength(0);
    expect(card.logged().find((e) => e.ev === "card_dictation")).toMatchObject({ target: "rewrite", result: "selection_gone" });
    expect(card.draft.textContent).toBe("keep part");
  });

  it("queues and delivers nothing for a release with discard", async () => {
    const card = setup({ text: "Hi", sceneId: "general" });
    await card.settle();
    card.hold("down");
    card.hold("up", true);
    card.clips[0].resolve(clip);
    await card.settle();
    expect(card.clips[0].stopped).toBe(true);
    expect(card.fake.callsOf("pelzan_save_wav")).toHaveLength(0);
    expect(card.fake.callsOf("pelzan_card_revise")).toHaveLength(0);
  });

  it("types into a focused pop-up field without touching the draft, and discards a failed clip too", async () => {
    const card = setup({
      text: "at 3",
      sceneId: "general",
      segments: [{ text: "at " }, { blank: { id: "t", kind: "fix", label: "time", template: "{v}", ui: { type: "text", field: "v", default: "3" } } }],
    });
    await card.settle();
    fireEvent.click(card.draft.querySelector('[data-blank="t"]')!);
    const input = within(card.layer).getByRole("textbox");
    input.focus();
    act(() => (input as HTMLInputElement).setSelectionRange(0, (input as HTMLInputElement).value.length));
    await card.speak();
    card.transcribe.resolve({ text: "明天下午三点。" });
    await card.settle();
    advance(20);
    expect((input as HTMLInputElement).value).toBe("明天下午三点");
    expect(card.draft.textContent).toBe("at 3");
    expect(card.logged().find((e) => e.ev === "card_dictation")).toEqual({ ev: "card_dictation", target: "other" });

    await card.speak();
    card.transcribe.reject("recognition failed");
    await card.settle();
    expect(card.fake.callsOf("pelzan_discard_wav")).toHaveLength(2);
    expect(screen.getByText("recognition failed")).toBeInTheDocument();
  });
});
