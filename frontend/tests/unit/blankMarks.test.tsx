import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { beforeEach, describe, expect, it, onTestFinished } from "vitest";
import { i18n } from "../../src/i18n";
import { placePopup } from "../../src/float/blankPlacement";
import { CardWork } from "../../src/float/cardWork";
import type { ReviewPayload } from "../../src/float/panelModel";
import { ReviewCard } from "../../src/float/ReviewCard";
import { respokenValue } from "../../src/float/BlankPopup";
import { FakeNative } from "../support/fakeNative";
import { advance, useFakeClock } from "./timers";

describe("pop-up placement", () => {
  const box = (top: number, bottom: number, left = 100) => ({ top, bottom, left });
  const size = { width: 240, height: 120 };
  const win = { width: 584, height: 240 };

  it("goes below the last line box when it fits, above when only that fits, inside the margins", () => {
    expect(placePopup(box(40, 64), box(40, 64), size, { width: 584, height: 400 }, "above", 0)).toEqual({ left: 100, top: 72, side: "bottom", room: 0 });
    expect(placePopup(box(150, 174), box(150, 174, 500), size, win, "above", 0)).toEqual({ left: 336, top: 22, side: "top", room: 0 });
    // With room already given, the above side is kept even when below would fit.
    expect(placePopup(box(150, 174), box(150, 174), size, { width: 584, height: 400 }, "above", 30).side).toBe("top");
  });

  it("asks for the missing height on the room side when it fits on neither", () => {
    expect(placePopup(box(60, 84), box(60, 84), size, { width: 584, height: 200 }, "above", 0)).toEqual({ left: 100, top: 8, side: "top", room: 76 });
    expect(placePopup(box(60, 84), box(60, 84), size, { width: 584, height: 200 }, "below", 10)).toEqual({ left: 100, top: 92, side: "bottom", room: 30 });
  });

  it("drops the trailing sentence mark of a re-spoken word", () => {
    expect(respokenValue(" 张伟。")).toBe("张伟");
    expect(respokenValue("hello!?")).toBe("hello");
  });
});

const choiceBlank = (id: string, extra: Record<string, unknown> = {}) => ({
  blank: {
    id,
    kind: "fix",
    label: "name",
    template: "{v}",
    type: "person",
    ui: { type: "choice", field: "v", options: ["Ann", "Anne", "Anna"], default: "Ann" },
    ...extra,
  },
});

function open(fields: Partial<ReviewPayload> = {}, settings: Record<string, unknown> = {}) {
  void i18n.changeLanguage("en");
  const fake = new FakeNative("float-panel").install();
  for (const cmd of ["pelzan_log", "pelzan_card_target", "pelzan_cancel", "pelzan_commit", "pelzan_event", "pelzan_term_suggestion"]) {
    fake.on(cmd, null);
  }
  fake.fail("pelzan_learn", "memory store not available");
  fake.on("pelzan_get_settings", settings);
  const layer = document.createElement("div");
  document.body.append(layer);
  onTestFinished(() => layer.remove());
  const payload: ReviewPayload = {
    text: "ask Ann now",
    segments: [{ text: "ask " }, choiceBlank("b1"), { text: " now" }],
    ...fields,
  };
  const work = new CardWork();
  render(<ReviewCard payload={payload} popupLayer={layer} settled onRoom={() => {}} roomSide="above" work={work} />);
  const draft = screen.getByTestId("review-draft");
  const mark = () => draft.querySelector<HTMLElement>('[data-blank="b1"]')!;
  const popup = () => layer.querySelector<HTMLElement>('[role="dialog"]');
  const pick = (name: string) => {
    if (!popup()) fireEvent.click(mark());
    fireEvent.click(within(popup()!).getByRole("button", { name }));
  };
  const logged = () => fake.callsOf("pelzan_log").map((c) => c.args.event as Record<string, unknown>);
  return { fake, work, draft, mark, popup, pick, layer, logged };
}

const settle = () => act(async () => {});

describe("blank marks", () => {
  beforeEach(() => useFakeClock());

  it("opens on a hover of 110 ms, not before, and a click pins it", async () => {
    const card = open();
    await settle();
    expect(card.mark()).toHaveAttribute("role", "button");
    expect(card.mark()).toHaveAttribute("tabindex", "-1");
    expect(card.mark()).toHaveAttribute("aria-label", "name Ann");
    expect(card.mark().dataset.style).toBe("dotted");
    fireEvent.mouseOver(card.mark());
    advance(109);
    fireEvent.mouseOut(card.mark());
    advance(200);
    expect(card.popup()).toBeNull();
    fireEvent.mouseOver(card.mark());
    advance(110);
    expect(card.popup()).not.toBeNull();
    fireEvent.mouseOut(card.mark());
    advance(160);
    expect(card.popup()).toBeNull();
    fireEvent.click(card.mark());
    fireEvent.mouseOut(card.mark());
    advance(500);
    expect(card.popup()).not.toBeNull();
    expect(document.activeElement).toBe(within(card.popup()!).getByRole("button", { name: "Ann" }));
  });

  it("a pick fills the mark; the same pick twice within 500 ms logs once; a managed choice shows nothing pressed", async () => {
    const card = open();
    await settle();
    card.pick("Anne");
    expect(card.draft.textContent).toBe("ask Anne now");
    expect(card.mark().dataset.style).toBe("filled");
    expect(card.mark().dataset.swap).toBe("true");
    advance(100);
    card.pick("Anne");
    expect(card.logged().filter((e) => e.ev === "blank_pick")).toHaveLength(1);
    advance(600);
    card.pick("Anna");
    expect(card.logged().filter((e) => e.ev === "blank_pick")).toHaveLength(2);
  });

  it("shows no option pressed in a managed review until one is picked", async () => {
    const card = open({ jevManaged: true });
    await settle();
    fireEvent.click(card.mark());
    const buttons = within(card.popup()!).getAllByRole("button");
    expect(buttons.filter((b) => b.getAttribute("aria-pressed") === "true")).toHaveLength(0);
  });
});

describe("blank rewrites", () => {
  beforeEach(() => useFakeClock());
  const rewriting = () => ({
    segments: [{ text: "ask " }, choiceBlank("b1", { rewrite: true }), { text: " now" }],
    sceneId: "general",
  });

  it("sends one rewrite for two picks within 450 ms and installs the answer", async () => {
    const card = open(rewriting());
    const rewrite = card.fake.deferred("pelzan_blank_rewrite");
    await settle();
    card.pick("Anne");
    advance(300);
    card.pick("Anna");
    advance(449);
    expect(rewrite.waiting).toBe(0);
    advance(1);
    await settle();
    expect(rewrite.pendingArgs).toHaveLength(1);
    expect(rewrite.pendingArgs[0]).toMatchObject({ sceneId: "general", blankId: "b1", values: { b1: { v: "Anna" } }, prompt: null });
    rewrite.resolve([{ text: "please ask " }, choiceBlank("b1", { rewrite: true }), { text: " today" }]);
    await settle();
    expect(card.draft.textContent).toBe("please ask Anna today");
    expect(card.logged().filter((e) => e.ev === "blank_rewrite")).toMatchObject([{ ok: true }]);
  });

  it("refuses an answer that drops a blank with marks_changed and keeps the draft", async () => {
    const card = open(rewriting());
    const rewrite = card.fake.deferred("pelzan_blank_rewrite");
    await settle();
    card.pick("Anne");
    advance(450);
    await settle();
    rewrite.resolve([{ text: "ask Anne today" }]);
    await settle();
    expect(card.draft.textContent).toBe("ask Anne now");
    expect(card.logged().filter((e) => e.ev === "blank_rewrite")).toMatchObject([{ ok: false, reason: "marks_changed" }]);
    expect(screen.getByText("Couldn’t rewrite it, the text stays as it was")).toBeInTheDocument();
  });

  it("drops the answer of a rewrite held while the user typed", async () => {
    const card = open(rewriting());
    const rewrite = card.fake.deferred("pelzan_blank_rewrite");
    await settle();
    card.pick("Anne");
    advance(450);
    await settle();
    card.draft.focus();
    const range = document.createRange();
    range.setStart(card.draft.firstChild!, 0);
    range.collapse(true);
    document.getSelection()!.removeAllRanges();
    document.getSelection()!.addRange(range);
    act(() => {
      card.draft.dispatchEvent(new InputEvent("beforeinput", { inputType: "insertText", data: "so ", bubbles: true, cancelable: true }));
    });
    rewrite.resolve([{ text: "X " }, choiceBlank("b1", { rewrite: true })]);
    await settle();
    expect(card.draft.textContent).toBe("so ask Anne now");
  });
});

describe("learning from blanks", () => {
  beforeEach(() => useFakeClock());

  it.each([
    ["a plain review", {}, {}, 1],
    ["a managed review", { jevManaged: true }, {}, 0],
    ["a translation", { promptType: "translate" }, {}, 0],
    ["learning turned off", {}, { autoLearnEdits: false }, 0],
  ])("learning after a commit in %s", async (_name, fields, settings, calls) => {
    const card = open(fields, settings);
    await settle();
    card.pick("Anne");
    card.draft.focus();
    act(() => {
      fireEvent.keyDown(card.draft, { key: "Enter" });
    });
    await settle();
    expect(card.fake.callsOf("pelzan_commit")).toHaveLength(1);
    expect(card.fake.callsOf("pelzan_learn").map((c) => c.args)).toEqual(calls ? [{ wrong: "Ann", right: "Anne" }] : []);
  });
});
