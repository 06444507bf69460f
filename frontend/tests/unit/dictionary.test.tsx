import { act, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { i18n } from "../../src/i18n";
import { ToastProvider } from "../../src/main/components";
import type { LoadedConfig } from "../../src/main/services/config";
import {
  dedupeEntries,
  formatDictionaryText,
  mergeDictionary,
  parseDictionaryText,
  planWordListImport,
  putDictionaryWordFirst,
  type DictionaryEntry,
} from "../../src/main/services/dictionary";
import { DictionaryEditor } from "../../src/main/views/DictionaryEditor";
import { FakeNative } from "../support/fakeNative";
import { setReducedMotion, useFakeClock } from "./timers";

describe("dictionary text form", () => {
  it.each([
    ["Pelzan (pel zan，p zan)", [{ word: "Pelzan", aliases: ["pel zan", "p zan"] }]],
    ["GitHub, ChatGPT", [{ word: "GitHub" }, { word: "ChatGPT" }]],
    ["(x)", [{ word: "(x)" }]],
    ["Kubernetes（k8s、kube)", [{ word: "Kubernetes", aliases: ["k8s", "kube"] }]],
    ["Zhang Wei(张伟）", [{ word: "Zhang Wei", aliases: ["张伟"] }]],
    ["甲，乙, 丙", [{ word: "甲" }, { word: "乙" }, { word: "丙" }]],
    ["Empty ( , ，)", [{ word: "Empty" }]],
    ["\n  a  \n\n\r\nb (c)\n", [{ word: "a" }, { word: "b", aliases: ["c"] }]],
    ["f(a(b))", [{ word: "f(a(b))" }]],
  ])("parses %j", (text, entries) => {
    expect(parseDictionaryText(text)).toEqual(entries);
  });

  it("formats entries so that parsing gives them back", () => {
    const entries: DictionaryEntry[] = [{ word: "Pelzan", aliases: ["pel zan", "p zan"] }, { word: "Zhang Wei" }, { word: "k8s", aliases: ["kates"] }];
    const text = formatDictionaryText(entries);
    expect(text).toBe("Pelzan (pel zan, p zan)\nZhang Wei\nk8s (kates)");
    expect(parseDictionaryText(text)).toEqual(entries);
  });

  it("keeps the first entry of a word ignoring case and surrounding space", () => {
    expect(dedupeEntries([{ word: "abc" }, { word: " ABC ", aliases: ["x"] }, { word: "d" }])).toEqual([{ word: "abc" }, { word: "d" }]);
  });

  it("puts a word first with exactly the given aliases", () => {
    const config = { userDictionary: { entries: [{ word: "a" }, { word: "Pelzan", aliases: ["old"] }, { word: "PELZAN" }] } };
    expect(putDictionaryWordFirst(config, " Pelzan ", ["p", "p", "z"])).toEqual([{ word: "Pelzan", aliases: ["p", "z"] }, { word: "a" }]);
    expect(putDictionaryWordFirst(config, "b", [])).toEqual([{ word: "b" }, { word: "a" }, { word: "Pelzan", aliases: ["old"] }]);
  });
});

describe("three-way merge", () => {
  const A = (...aliases: string[]): DictionaryEntry => (aliases.length ? { word: "A", aliases } : { word: "A" });
  it.each([
    ["remote added an alias to an untouched entry", [A("x")], [A("x")], [A("x", "y")], [A("x", "y")]],
    ["both changed the entry", [A("x")], [A("x", "z")], [A("x", "y")], [A("x", "z", "y")]],
    ["remote added an entry", [A("x")], [A("x")], [A("x"), { word: "B" }], [A("x"), { word: "B" }]],
    ["local deleted an entry remote still holds", [A("x"), { word: "C" }], [A("x")], [A("x"), { word: "C" }], [A("x")]],
    ["remote deleted an entry local kept", [A("x"), { word: "D" }], [A("x"), { word: "D" }], [A("x")], [A("x"), { word: "D" }]],
    ["remote dropped the aliases of an untouched entry", [A("x")], [A("x")], [A()], [A()]],
  ])("%s", (_name, base, local, remote, merged) => {
    expect(mergeDictionary(base, local, remote)).toEqual(merged);
  });
});

describe("word-list import plan", () => {
  it("skips a header, reads aliases from the further cells and counts new words", () => {
    const plan = planWordListImport("\uFEFFword,alias\nPelzan,pel zan|p zan\n\nKubernetes,k8s；kube\n", []);
    expect(plan.added).toEqual([{ word: "Pelzan", aliases: ["pel zan", "p zan"] }, { word: "Kubernetes", aliases: ["k8s", "kube"] }]);
    expect(plan.rejected).toEqual([]);
    expect(plan.result).toEqual(plan.added);
  });

  it("reads at most 5,000 rows and counts the rest as truncated", () => {
    const rows = Array.from({ length: 5003 }, (_, i) => `w${i}`);
    const plan = planWordListImport(`term\n${rows.join("\n")}`, []);
    expect(plan.added).toHaveLength(5000);
    expect(plan.truncated).toBe(3);
    expect(plan.result.at(-1)).toEqual({ word: "w4999" });
  });

  it("chooses the delimiter outside quotes, so a comma in a tab-delimited file is part of the word", () => {
    const plan = planWordListImport('x\t"y,z"\na,b\tc\n', []);
    expect(plan.added).toEqual([{ word: "x" }]);
    expect(plan.rejected).toEqual([{ line: 2, reason: "invalid", text: "a,b,c" }]);
  });

  it("breaks a delimiter tie in the order comma, tab, semicolon", () => {
    expect(planWordListImport("a;b\tc\n", []).added).toEqual([{ word: "a;b", aliases: ["c"] }]);
    expect(planWordListImport("a;b\n", []).added).toEqual([{ word: "a", aliases: ["b"] }]);
  });

  it("limits a word to 40 code points, an astral character counting once", () => {
    const forty = `${"a".repeat(39)}😀`;
    const fortyOne = `${"b".repeat(40)}😀`;
    const plan = planWordListImport(`${forty}\n${fortyOne}\n,alias\n`, []);
    expect(plan.added).toEqual([{ word: forty }]);
    expect(plan.rejected).toEqual([
      { line: 2, reason: "tooLong", text: fortyOne },
      { line: 3, reason: "empty", text: ",alias" },
    ]);
  });

  it("reads quoted cells with doubled quotes and line breaks, and keeps line numbers", () => {
    const plan = planWordListImport('  "say ""hi""","one\ntwo"\n"bad\nword"\nlast', []);
    // The alias holding a line break is dropped; the second row starts on line 3.
    expect(plan.added).toEqual([{ word: 'say "hi"' }, { word: "last" }]);
    expect(plan.rejected).toEqual([{ line: 3, reason: "invalid", text: "bad\nword" }]);
  });

  it("counts an update of an existing word once and a repeated row as a duplicate", () => {
    const existing = [{ word: "Pelzan", aliases: ["pel zan"] }];
    const plan = planWordListImport("pelzan,p zan\npelzan,p zan\nPELZAN,pel zan|pelzan\nnew,n\nnew,m\n", existing);
    expect(plan.updated).toEqual([{ word: "Pelzan", aliases: ["pel zan", "p zan"] }]);
    expect(plan.duplicates).toBe(2);
    expect(plan.added).toEqual([{ word: "new", aliases: ["n", "m"] }]);
    expect(plan.result).toEqual([{ word: "Pelzan", aliases: ["pel zan", "p zan"] }, { word: "new", aliases: ["n", "m"] }]);
    expect(existing[0].aliases).toEqual(["pel zan"]);
  });

  it("cuts the text of a rejected row to 60 characters", () => {
    const plan = planWordListImport(`a(b),${"x".repeat(100)}`, []);
    expect(plan.rejected[0].text).toBe(`a(b),${"x".repeat(55)}`);
  });
});

// ---- the editor ----

const BASE_CONFIG: LoadedConfig = {
  models: [],
  scenes: [],
  userDictionary: { enabled: true, entries: [{ word: "Alpha" }], threshold: 0.13, rawText: "Alpha" },
};

/** A native side with a stored dictionary and a preferences store that normalises like the real one. */
function nativeSide(stored: Record<string, unknown> = { ...(BASE_CONFIG.userDictionary as object) }) {
  const native = new FakeNative().install();
  const state = { dictionary: stored, settings: { autoLearnEdits: null } as Record<string, unknown> };
  native
    .on("log_from_frontend", null)
    .on("pelzan_memory_list", [
      { text: "Alpha", status: "approved", aliases: ["alfa"] },
      { text: "Beta", status: "pending", aliases: ["b"] },
    ])
    .on("get_user_dictionary", () => state.dictionary)
    .on("save_user_dictionary", (args) => {
      state.dictionary = args.dictionary as Record<string, unknown>;
      return null;
    })
    .on("pelzan_get_settings", () => ({ ...state.settings, autoLearnEdits: state.settings.autoLearnEdits ?? true }))
    .on("pelzan_set_settings", (args) => {
      const next = args.settings as Record<string, unknown>;
      state.settings = { ...next, autoLearnEdits: typeof next.autoLearnEdits === "boolean" ? next.autoLearnEdits : true };
      return state.settings;
    });
  return { native, state };
}

async function settle(ms = 0): Promise<void> {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

function Host({ initial, saves }: { initial: LoadedConfig; saves: LoadedConfig[] }) {
  const [config, setConfig] = useState(initial);
  (Host as unknown as { set: (c: LoadedConfig) => void }).set = setConfig;
  return (
    <ToastProvider>
      <DictionaryEditor
        config={config}
        embedded
        onSave={(next) => {
          saves.push(next);
          setConfig(next);
        }}
      />
    </ToastProvider>
  );
}
const setHostConfig = (c: LoadedConfig) => act(() => (Host as unknown as { set: (c: LoadedConfig) => void }).set(c));

async function open(config: LoadedConfig = BASE_CONFIG) {
  const saves: LoadedConfig[] = [];
  const view = render(<Host initial={config} saves={saves} />);
  await settle();
  return { saves, view };
}

const textArea = () => screen.getByRole("textbox", { name: "Word list" }) as HTMLTextAreaElement;
const toBulk = () => fireEvent.click(screen.getByRole("button", { name: "Bulk edit" }));
const savedDictionaries = (native: FakeNative) => native.callsOf("save_user_dictionary").map((c) => c.args.dictionary as Record<string, unknown>);

beforeEach(async () => {
  for (const level of ["info", "debug", "warn", "error"] as const) vi.spyOn(console, level).mockImplementation(() => {});
  useFakeClock();
  setReducedMotion(true);
  await i18n.changeLanguage("en");
});

describe("dictionary editor", () => {
  it("lists the entries with learned badges and filters them", async () => {
    nativeSide();
    await open({ ...BASE_CONFIG, userDictionary: { enabled: true, entries: [{ word: "Alpha" }, { word: "Beta", aliases: ["b"] }], threshold: 0.13 } });
    expect(screen.getAllByRole("listitem").map((li) => li.textContent)).toEqual(["AlphaLearned", "Betab"]);
    fireEvent.click(screen.getByRole("button", { name: "Manual" }));
    expect(screen.getAllByRole("listitem").map((li) => li.getAttribute("data-word"))).toEqual(["Beta"]);
    fireEvent.click(screen.getByRole("button", { name: "Auto-learned" }));
    expect(screen.getAllByRole("listitem").map((li) => li.getAttribute("data-word"))).toEqual(["Alpha"]);
    expect(screen.queryByRole("searchbox")).toBeNull();
  });

  it("autosaves the bulk text after 1000 ms, merging, with the fetched threshold written back", async () => {
    const { native, state } = nativeSide({ enabled: true, entries: [{ word: "Alpha" }, { word: "Remote" }], threshold: 0.2, rawText: "" });
    const { saves } = await open();
    toBulk();
    fireEvent.change(textArea(), { target: { value: "Alpha\nGamma (g)" } });
    await settle(999);
    expect(native.callsOf("save_user_dictionary")).toHaveLength(0);
    await settle(1);
    await settle();
    expect(state.dictionary).toEqual({
      enabled: true,
      entries: [{ word: "Alpha" }, { word: "Gamma", aliases: ["g"] }, { word: "Remote" }],
      threshold: 0.2,
      rawText: "Alpha\nGamma (g)\nRemote",
    });
    // The text was unchanged during the save, so it shows the merged form.
    expect(textArea().value).toBe("Alpha\nGamma (g)\nRemote");
    expect(saves.at(-1)?.userDictionary).toEqual(state.dictionary);
    expect(document.querySelector(".pz-save-state")?.textContent).toBe("Saved");
    await settle(1500);
    expect(document.querySelector(".pz-save-state")?.textContent).toBe("");
    expect(native.callsOf("log_from_frontend").some((c) => c.args.message === "[Dictionary] saveUserDictionary: entries=3")).toBe(true);
  });

  it("keeps a dirty text over an outside change and saves both edits at the next flush", async () => {
    const { state } = nativeSide();
    await open();
    toBulk();
    fireEvent.change(textArea(), { target: { value: "Alpha\nLocal" } });
    const outside = { enabled: true, entries: [{ word: "Alpha" }, { word: "Outside" }], threshold: 0.13, rawText: "Alpha\nOutside" };
    state.dictionary = outside;
    setHostConfig({ ...BASE_CONFIG, userDictionary: outside });
    expect(textArea().value).toBe("Alpha\nLocal");
    fireEvent.blur(textArea());
    await settle();
    expect((state.dictionary as { entries: unknown }).entries).toEqual([{ word: "Alpha" }, { word: "Local" }, { word: "Outside" }]);
  });

  it("adopts an outside change while nothing is unsaved", async () => {
    nativeSide();
    await open();
    setHostConfig({ ...BASE_CONFIG, userDictionary: { enabled: true, entries: [{ word: "Alpha" }, { word: "Fresh" }] } });
    expect(screen.getAllByRole("listitem").map((li) => li.getAttribute("data-word"))).toEqual(["Alpha", "Fresh"]);
  });

  it("shows the error after a failed save, keeps the text dirty and retries on the next blur", async () => {
    const { native } = nativeSide();
    native.fail("save_user_dictionary", "disk full");
    await open();
    toBulk();
    fireEvent.change(textArea(), { target: { value: "Alpha\nDelta" } });
    fireEvent.blur(textArea());
    await settle();
    expect(screen.getByRole("alert").textContent).toBe("Couldn’t save the dictionary");
    expect(textArea().value).toBe("Alpha\nDelta");
    native.on("save_user_dictionary", null);
    fireEvent.blur(textArea());
    await settle();
    expect(savedDictionaries(native).map((d) => d.rawText)).toEqual(["Alpha\nDelta", "Alpha\nDelta"]);
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("lets the later save win when a quick add runs during a held autosave", async () => {
    const { native } = nativeSide();
    const held = native.deferred("get_user_dictionary");
    await open();
    toBulk();
    fireEvent.change(textArea(), { target: { value: "Alpha\nFirst" } });
    await settle(1000);
    expect(held.waiting).toBe(1);
    fireEvent.click(screen.getByRole("button", { name: "List" }));
    fireEvent.change(screen.getByRole("textbox", { name: /Add a word/ }), { target: { value: "Second (s)" } });
    fireEvent.click(screen.getByRole("button", { name: "Add" }));
    await settle();
    expect(held.waiting).toBe(2);
    // The autosave's read answers first, then the quick add's.
    const remote = { enabled: true, entries: [{ word: "Alpha" }], threshold: 0.13, rawText: "Alpha" };
    held.resolve(remote);
    await settle();
    held.resolve(remote);
    await settle();
    const written = savedDictionaries(native);
    expect(written.at(-1)?.rawText).toBe("Alpha\nFirst\nSecond (s)");
    expect(screen.getAllByRole("listitem").map((li) => li.getAttribute("data-word"))).toEqual(["Alpha", "First", "Second"]);
  });

  it("saves abc and ABC as one entry and says so", async () => {
    const { state } = nativeSide();
    await open();
    toBulk();
    fireEvent.change(textArea(), { target: { value: "abc\nABC" } });
    fireEvent.blur(textArea());
    await settle();
    expect((state.dictionary as { entries: unknown }).entries).toEqual([{ word: "abc" }]);
    expect(screen.getByText("Removed 1 duplicate word(s)")).toBeInTheDocument();
  });

  it("writes 0.13 only when neither the native side nor the configuration has a threshold", async () => {
    const { native } = nativeSide();
    native.fail("get_user_dictionary", "not available");
    await open({ ...BASE_CONFIG, userDictionary: { enabled: true, entries: [{ word: "Alpha" }], threshold: 0.3 } });
    fireEvent.click(screen.getByRole("button", { name: "Delete Alpha" }));
    await settle();
    expect(savedDictionaries(native)[0]).toEqual({ enabled: false, entries: [], threshold: 0.3, rawText: "" });
    expect(native.callsOf("log_from_frontend").some((c) => String(c.args.message).includes("get_user_dictionary failed, merging with cached config: not available"))).toBe(true);
  });

  it("repairs a stored dictionary that has entries but is disabled", async () => {
    const { native } = nativeSide();
    await open({ ...BASE_CONFIG, userDictionary: { enabled: false, entries: [{ word: "Alpha" }] } });
    await settle();
    expect(savedDictionaries(native).map((d) => d.enabled)).toEqual([true]);
  });

  it("flushes a pending bulk edit when it closes", async () => {
    const { native } = nativeSide();
    const { view } = await open();
    toBulk();
    fireEvent.change(textArea(), { target: { value: "Alpha\nOmega" } });
    view.unmount();
    await settle();
    expect(savedDictionaries(native).map((d) => d.rawText)).toEqual(["Alpha\nOmega"]);
  });

  it("pages the list by 200 and searches words and aliases", async () => {
    nativeSide();
    const entries = Array.from({ length: 450 }, (_, i) => ({ word: `w${i}`, aliases: i === 7 ? ["special"] : undefined }));
    await open({ ...BASE_CONFIG, userDictionary: { enabled: true, entries } });
    expect(screen.getAllByRole("listitem")).toHaveLength(200);
    fireEvent.click(screen.getByRole("button", { name: "Show 250 more" }));
    expect(screen.getAllByRole("listitem")).toHaveLength(400);
    fireEvent.change(screen.getByRole("searchbox"), { target: { value: "SPEC" } });
    expect(screen.getAllByRole("listitem").map((li) => li.getAttribute("data-word"))).toEqual(["w7"]);
    fireEvent.change(screen.getByRole("searchbox"), { target: { value: "zzz" } });
    expect(screen.getByText("No words match your search.")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "Clear search" }));
    expect(screen.getAllByRole("listitem")).toHaveLength(200);
  });
});

describe("auto-learn switch", () => {
  it("stays off after switching it off and opening again", async () => {
    const { native } = nativeSide();
    const first = await open();
    const toggle = () => screen.getByRole("switch", { name: "Learn from my edits" });
    expect(toggle()).toHaveAttribute("aria-checked", "true");
    fireEvent.click(toggle());
    await settle();
    expect(native.callsOf("pelzan_set_settings").at(-1)?.args.settings).toMatchObject({ autoLearnEdits: false });
    first.view.unmount();
    await open();
    expect(toggle()).toHaveAttribute("aria-checked", "false");
  });

  it("shows the old value again when the write fails", async () => {
    const { native } = nativeSide();
    native.fail("pelzan_set_settings", "read-only");
    await open();
    const toggle = screen.getByRole("switch", { name: "Learn from my edits" });
    fireEvent.click(toggle);
    expect(toggle).toHaveAttribute("aria-checked", "false");
    await settle();
    expect(screen.getByRole("switch", { name: "Learn from my edits" })).toHaveAttribute("aria-checked", "true");
  });
});

describe("word-list file import", () => {
  const choose = (file: File) => fireEvent.change(screen.getByTestId("dictionary-import-file"), { target: { files: [file] } });

  it("previews a file and imports it", async () => {
    const { state } = nativeSide();
    await open();
    choose(new File(["word,alias\nAlpha,alfa\nBeta\n(bad)\n"], "words.csv", { type: "text/csv" }));
    await settle();
    const dialog = screen.getByRole("dialog");
    expect(dialog.textContent).toContain("1 new");
    expect(dialog.textContent).toContain("1 updated");
    expect(dialog.textContent).toContain("1 rejected");
    expect(dialog.textContent).toContain("Lines 4 Words must be 1–40 characters");
    fireEvent.click(screen.getByRole("button", { name: "Import 2" }));
    await settle();
    expect((state.dictionary as { rawText: string }).rawText).toBe("Alpha (alfa)\nBeta");
    expect(screen.getByText("Imported 2 words")).toBeInTheDocument();
    await settle(200);
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("refuses a file over 1 MiB and reports a file it cannot read", async () => {
    nativeSide();
    await open();
    choose(new File([new Uint8Array(1_048_577)], "big.csv"));
    await settle();
    expect(screen.getByText("File exceeds 1 MB")).toBeInTheDocument();
    const broken = new File(["x"], "broken.csv");
    Object.defineProperty(broken, "text", { value: () => Promise.reject(new Error("gone")) });
    choose(broken);
    await settle();
    expect(screen.getByText("Could not read the file")).toBeInTheDocument();
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});
