import { act, fireEvent, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import { i18n } from "../../src/i18n";
import { CardWork } from "../../src/float/cardWork";
import type { ReviewPayload } from "../../src/float/panelModel";
import { ReviewCard } from "../../src/float/ReviewCard";
import { FakeNative } from "../support/fakeNative";
import { advance, useFakeClock } from "./timers";

beforeEach(() => {
  void i18n.changeLanguage("en");
  useFakeClock();
});

const settle = () => act(async () => {});

const blank = (id: string, value: string) => ({
  blank: {
    id,
    kind: "choose",
    label: "day",
    template: "{v}",
    ui: { type: "choice", field: "v", options: [value, "Friday"], default: value },
  },
});

function open(payload: ReviewPayload, settings: unknown = {}) {
  const fake = new FakeNative("float-panel").install();
  fake.on("pelzan_log", null).on("pelzan_card_target", null).on("pelzan_cancel", null).on("pelzan_card_focus", null);
  fake.on("pelzan_commit", null).on("pelzan_copy_draft", null).on("pelzan_event", null);
  if (settings instanceof Error) fake.fail("pelzan_get_settings", settings.message);
  else fake.on("pelzan_get_settings", settings);
  const work = new CardWork();
  const view = render(
    <ReviewCard payload={payload} popupLayer={null} settled onRoom={() => {}} roomSide="above" work={work} />,
  );
  const draft = screen.getByTestId("review-draft");
  const text = () => draft.textContent ?? "";
  const select = (start: number, end = start) => {
    draft.focus();
    const nodes: Text[] = [];
    const walker = document.createTreeWalker(draft, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) nodes.push(n as Text);
    const point = (offset: number): [Node, number] => {
      let left = offset;
      for (const node of nodes) {
        if (left <= node.data.length) return [node, left];
        left -= node.data.length;
      }
      return [draft, draft.childNodes.length];
    };
    const range = document.createRange();
    range.setStart(...point(start));
    range.setEnd(...point(end));
    const sel = document.getSelection()!;
    sel.removeAllRanges();
    sel.addRange(range);
  };
  const input = (inputType: string, data: string | null = null) => {
    act(() => {
      draft.dispatchEvent(new InputEvent("beforeinput", { inputType, data, bubbles: true, cancelable: true }));
    });
  };
  const key = (k: string, init: KeyboardEventInit = {}) => {
    act(() => {
      fireEvent.keyDown(document.activeElement ?? document.body, { key: k, ...init });
    });
  };
  const logged = () => fake.callsOf("pelzan_log").map((c) => c.args.event as Record<string, unknown>);
  return { fake, work, view, draft, text, select, input, key, logged };
}

describe("review card editing", () => {
  it("keeps a blank when typing at its edge and drops it when typing inside", async () => {
    const card = open({ text: "Meet Monday", segments: [{ text: "Meet " }, blank("b1", "Monday")] });
    await settle();
    expect(card.draft.querySelectorAll(".review-blank")).toHaveLength(1);
    card.select(5);
    card.input("insertText", "on ");
    expect(card.text()).toBe("Meet on Monday");
    expect(card.draft.querySelectorAll(".review-blank")).toHaveLength(1);
    card.select(10);
    card.input("insertText", "x");
    expect(card.text()).toBe("Meet on Moxnday");
    expect(card.draft.querySelectorAll(".review-blank")).toHaveLength(0);
    expect(card.logged().filter((e) => e.ev === "card_edit")).toEqual([{ ev: "card_edit", dropped: 0 }]);
  });

  it("deletes a surrogate pair whole, pastes plain text as lines, and cancels a direct card emptied", async () => {
    const card = open({ text: "a😀", directSession: 9 });
    await settle();
    card.select(3);
    card.input("deleteContentBackward");
    expect(card.text()).toBe("a");
    card.select(1);
    act(() => {
      const paste = new Event("paste", { bubbles: true, cancelable: true }) as Event & { clipboardData: unknown };
      paste.clipboardData = { getData: (type: string) => (type === "text/plain" ? "<b>x</b>\r\nb\rc" : "") };
      card.draft.dispatchEvent(paste);
    });
    expect(card.text()).toBe("a<b>x</b>\nb\nc");
    expect(card.draft.querySelector("b")).toBeNull();
    card.select(0, card.text().length);
    card.input("deleteContentBackward");
    await settle();
    expect(card.fake.callsOf("pelzan_cancel").map((c) => c.args)).toEqual([{ directSession: 9 }]);
    expect(card.logged().filter((e) => e.type === "cancel")).toHaveLength(1);
    card.key("Escape");
    await settle();
    expect(card.fake.callsOf("pelzan_cancel")).toHaveLength(1);
  });

  it("keeps 100 undo steps and empties redo on a new edit", async () => {
    const card = open({ text: "x" });
    await settle();
    for (let i = 0; i < 101; i++) {
      card.select(card.text().length);
      card.input("insertText", String(i % 10));
    }
    expect(card.text()).toHaveLength(102);
    for (let i = 0; i < 101; i++) card.key("z", { ctrlKey: true });
    // The first edit can no longer be undone.
    expect(card.text()).toBe("x0");
    card.key("z", { ctrlKey: true, shiftKey: true });
    expect(card.text()).toBe("x01");
    card.select(0);
    card.input("insertText", "!");
    card.key("z", { ctrlKey: true, shiftKey: true });
    expect(card.text()).toBe("!x01");
  });
});

describe("review card spellings and must-settle", () => {
  it("applies a spelling choice at a slot that moved with an edit, and drops a slot edited across", async () => {
    const card = open({ text: "ask jon and jon", lexicalChoices: [{ heard: "jon", options: ["John"] }] });
    await settle();
    expect(screen.getAllByText(/Heard “jon” \(\d\/2\)/)).toHaveLength(2);
    card.select(0);
    card.input("insertText", "Please ");
    fireEvent.click(screen.getAllByRole("button", { name: "John" })[1]);
    expect(card.text()).toBe("Please ask jon and John");
    expect(screen.getAllByRole("button", { name: "John" })[1]).toHaveAttribute("aria-pressed", "true");
    card.select(11, 13);
    card.input("insertText", "Z");
    expect(screen.getAllByRole("button", { name: "John" })).toHaveLength(1);
  });

  it("in a managed review Enter with an unpicked slot focuses the first spelling button and sends nothing", async () => {
    const card = open({ text: "call jon", jevManaged: true, lexicalChoices: [{ heard: "jon", options: ["John", "Jon"] }] });
    await settle();
    card.draft.focus();
    card.key("Enter");
    await settle();
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "John" }));
    expect(card.fake.callsOf("pelzan_commit")).toHaveLength(0);
    fireEvent.click(screen.getByRole("button", { name: "Jon" }));
    card.draft.focus();
    card.key("Enter");
    await settle();
    expect(card.fake.callsOf("pelzan_commit").map((c) => c.args)).toEqual([{ text: "call Jon", send: true }]);
  });
});

describe("review card confirm", () => {
  it("turns into a copy card after a commit fails with notInserted, and reads Copied until the draft changes", async () => {
    const card = open({ text: "hello", directSession: 4 });
    card.fake.fail("pelzan_commit", "notInserted");
    await settle();
    card.draft.focus();
    card.key("Enter");
    await settle();
    const confirm = screen.getByTestId("review-confirm");
    expect(confirm).toHaveTextContent("Copy draft ↵");
    expect(screen.getByRole("alert")).toHaveTextContent("Pelzan didn’t insert this draft.");
    fireEvent.click(confirm);
    await settle();
    expect(card.fake.callsOf("pelzan_copy_draft").map((c) => c.args)).toEqual([{ text: "hello", recoverySession: 4 }]);
    expect(confirm).toHaveTextContent("Copied ↵");
    card.select(5);
    card.input("insertText", "!");
    expect(confirm).toHaveTextContent("Copy draft ↵");
  });

  it("waits for busy card dictation, shows the wait after 12 s, and sends once when it is done", async () => {
    const card = open({ text: "draft" });
    await settle();
    card.work.dictationBusy = true;
    card.draft.focus();
    card.key("Enter");
    card.key("Enter");
    card.key("Enter", { repeat: true });
    await settle();
    expect(card.fake.callsOf("pelzan_commit")).toHaveLength(0);
    advance(11_999);
    expect(screen.queryByText(/Finishing your dictation/)).toBeNull();
    advance(1);
    expect(screen.getByText("Finishing your dictation before sending. Esc to cancel.")).toBeInTheDocument();
    act(() => {
      card.work.dictationBusy = false;
      card.work.changed();
    });
    await settle();
    expect(card.fake.callsOf("pelzan_commit").map((c) => c.args)).toEqual([{ text: "draft", send: true }]);
    const waits = card.logged().filter((e) => e.ev === "card_dictation_send");
    expect(waits.map((e) => e.result)).toEqual(["wait", "timeout"]);
    expect(card.logged().find((e) => e.type === "commit")).toMatchObject({ via: "enter", chars: 5, blanks: 0 });
  });

  it("a held Enter confirms once; no usage event carries the draft", async () => {
    const card = open({ text: "secret words" });
    card.fake.deferred("pelzan_commit");
    await settle();
    card.draft.focus();
    card.key("Enter");
    card.key("Enter", { repeat: true });
    card.key("Enter");
    await settle();
    expect(card.fake.callsOf("pelzan_commit")).toHaveLength(1);
    expect(JSON.stringify(card.logged())).not.toContain("secret");
  });
});

describe("review card tones", () => {
  const tonePayload = { text: "come now" };

  it("uses the cached tone text the second time and logs a stale answer after typing", async () => {
    const card = open(tonePayload, { cardToneOptions: true });
    const tone = card.fake.deferred("pelzan_card_tone");
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Tactful" }));
    await settle();
    expect(tone.pendingArgs).toEqual([{ draft: "come now", tone: "gentle" }]);
    expect(screen.getByRole("button", { name: "Tactful" })).toHaveAttribute("aria-pressed", "true");
    tone.resolve({ success: true, text: "could you come now" });
    await settle();
    expect(card.text()).toBe("could you come now");
    fireEvent.click(screen.getByRole("button", { name: "Original" }));
    expect(card.text()).toBe("come now");
    fireEvent.click(screen.getByRole("button", { name: "Tactful" }));
    await settle();
    expect(card.text()).toBe("could you come now");
    expect(card.fake.callsOf("pelzan_card_tone")).toHaveLength(1);
    expect(card.logged().filter((e) => e.ev === "card_tone").map((e) => [e.tone, e.result, e.cached])).toEqual([
      ["gentle", "apply", false],
      ["original", undefined, undefined],
      ["gentle", "apply", true],
    ]);

    fireEvent.click(screen.getByRole("button", { name: "Direct" }));
    await settle();
    card.select(0);
    card.input("insertText", "x");
    tone.resolve({ success: true, text: "Come now." });
    await settle();
    expect(card.text()).toBe("xcould you come now");
    expect(card.logged().at(-1)).toMatchObject({ ev: "card_tone", tone: "direct", result: "stale" });
  });

  it("without settings shows no tones and a Send button", async () => {
    open(tonePayload, new Error("PREFS_UNREADABLE"));
    await settle();
    expect(screen.queryByRole("group", { name: "Tone" })).toBeNull();
    expect(screen.getByTestId("review-confirm")).toHaveAttribute("aria-label", "Send");
  });

  it("shows a failed tone and keeps the draft", async () => {
    const card = open(tonePayload, { cardToneOptions: true });
    card.fake.fail("pelzan_card_tone", "tone options are off");
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Encouraging" }));
    await settle();
    expect(card.text()).toBe("come now");
    expect(screen.getByText("Couldn’t change the tone, the text stays as it was")).toBeInTheDocument();
    advance(1800);
    expect(screen.queryByText("Couldn’t change the tone, the text stays as it was")).toBeNull();
  });
});
