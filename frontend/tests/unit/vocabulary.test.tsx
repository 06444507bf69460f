import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { useState } from "react";
import { beforeEach, describe, expect, it } from "vitest";
import { i18n } from "../../src/i18n";
import { ToastProvider } from "../../src/main/components";
import type { LoadedConfig } from "../../src/main/services/config";
import type { DictionaryEntry } from "../../src/main/services/dictionary";
import type { ContextEdge, ContextEntity, ContextGraph } from "../../src/main/services/profile";
import { VocabularyView } from "../../src/main/views";
import { computeSections } from "../../src/main/views/vocabularyModel";
import { FakeNative } from "../support/fakeNative";

const NOW = Date.UTC(2026, 2, 5, 9, 14, 0);
const clock = { now: () => NOW, random: () => 0.5 };

function entity(id: string, name: string, kind: string, extra: Partial<ContextEntity> = {}): ContextEntity {
  return { id, name, kind, summary: "", aliases: [], corrections: [], firstSeen: "2026-01-01", lastSeen: "2026-01-01", source: "manual", ...extra };
}
function member(person: string, org: string, extra: Partial<ContextEdge> = {}): ContextEdge {
  return { id: `ed_${person}_${org}`, srcId: person, rel: "MEMBER_OF", dstId: org, fact: "", validAt: "2026-01-01T00:00:00", invalidAt: null, supersededBy: null, confidence: 1, ...extra };
}

// Three companies (3 and 5 members, and Vanmek with none), a person whose only membership was
// invalidated, Acme with a correction and an alias of the same key, and a topic.
const PEOPLE = ["p1", "p2", "p3", "q1", "q2", "q3", "q4", "q5"];
const GRAPH: ContextGraph = {
  version: 1,
  entities: [
    entity("o_small", "Small Co", "org"),
    entity("o_big", "Big Co", "org"),
    entity("o_vanmek", "Vanmek", "org"),
    entity("o_acme", "Acme", "org", { corrections: ["akme"], aliases: ["AKME"] }),
    ...PEOPLE.map((id) => entity(id, `Person ${id.toUpperCase()}`, "person")),
    entity("p_gone", "Gina", "person"),
    entity("t_k8s", "Kubernetes", "topic", { corrections: ["cube nets"] }),
  ],
  edges: [
    ...["p1", "p2", "p3"].map((p) => member(p, "o_small")),
    ...["q1", "q2", "q3", "q4", "q5"].map((p) => member(p, "o_big")),
    member("p_gone", "o_big", { invalidAt: "2026-02-01T00:00:00" }),
  ],
};
const ENTRIES: DictionaryEntry[] = [{ word: "acme", aliases: ["ackme"] }, { word: "Zed", aliases: ["zedd"] }, { word: "OKR" }, { word: "Kubernetes" }];

describe("vocabulary sections", () => {
  const sections = (search = "", graph = GRAPH, entries = ENTRIES) => computeSections(graph, entries, search, "en");
  it.each([
    ["Acme's correction and alias of one key give one chip", () => {
      const row = sections().rows.find((r) => r.key === "e:o_acme")!;
      expect(row.chips).toEqual([{ value: "akme", kind: "correction" }]);
    }],
    ["a dictionary word that is an entity name is neither a dictionary row nor a plain term", () => {
      const s = sections();
      expect(s.rows.map((r) => r.key)).toEqual(["e:o_acme", "e:t_k8s", "d:zed"]);
      expect(s.plainTerms.map((e) => e.word)).toEqual(["OKR"]);
    }],
    ["the own company outranks, then 5 members over 3", () => {
      const s = sections();
      expect(s.primary?.entity.name).toBe("Vanmek");
      expect(s.external.map((c) => [c.entity.name, c.members.length])).toEqual([["Big Co", 5], ["Small Co", 3], ["Acme", 0]]);
    }],
    ["without Vanmek the company with 5 members is primary", () => {
      const graph = { ...GRAPH, entities: GRAPH.entities.filter((e) => e.id !== "o_vanmek") };
      expect(sections("", graph).primary?.entity.name).toBe("Big Co");
    }],
    ["a person whose only membership is invalidated is independent", () => {
      expect(sections().independent.map((p) => p.name)).toEqual(["Gina"]);
    }],
    ["searching a member shows the company with only that member", () => {
      const s = sections("person q3");
      expect(s.primary?.entity.name).toBe("Big Co");
      expect(s.primary?.members.map((m) => m.id)).toEqual(["q3"]);
      expect(s.external).toEqual([]);
    }],
    ["searching a company's name shows all its members", () => {
      expect(sections("small co").primary?.members).toHaveLength(3);
    }],
    ["the term count has each key of names and words once", () => {
      // 14 entity names; "acme" and "Kubernetes" are names too; Zed and OKR are new.
      expect(sections().termCount).toBe(16);
    }],
    ["members are sorted by mentions, then by name", () => {
      const graph = { ...GRAPH, entities: GRAPH.entities.map((e) => (e.id === "q5" ? { ...e, mentions: 4 } : e)) };
      expect(sections("", graph).external[0].members.map((m) => m.id)).toEqual(["q5", "q1", "q2", "q3", "q4"]);
    }],
  ])("%s", (_what, check) => check());
});

async function flush(): Promise<void> {
  await act(async () => {
    for (let i = 0; i < 30; i++) await Promise.resolve();
  });
}

function native(graph: ContextGraph | null = GRAPH) {
  const fake = new FakeNative().install();
  fake
    .on("log_from_frontend", null)
    .on("pelzan_context_save", (args) => args.graph)
    .on("save_user_dictionary", null)
    .on("get_memory_list", [])
    .on("pelzan_memory_list", [])
    .on("pelzan_get_settings", {})
    .on("pelzan_set_settings", (args) => args.settings);
  if (graph) fake.on("pelzan_context_get", graph);
  else fake.fail("pelzan_context_get", "pelzan_context_get: not available in this build");
  return fake;
}

function mount(entries: DictionaryEntry[] = ENTRIES) {
  const saves: LoadedConfig[] = [];
  const clipboard = { readText: async () => "", writeText: async () => {} };
  function Host() {
    const [config, setConfig] = useState({ models: [], scenes: [], userDictionary: { enabled: true, entries, threshold: 0.13, rawText: "" } } as unknown as LoadedConfig);
    return (
      <VocabularyView
        config={config}
        clock={clock}
        clipboard={clipboard}
        onSave={(next) => {
          saves.push(next);
          setConfig(next);
        }}
      />
    );
  }
  render(
    <ToastProvider>
      <Host />
    </ToastProvider>,
  );
  return { saves };
}

const lastDictionary = (fake: FakeNative) =>
  (fake.callsOf("save_user_dictionary").at(-1)?.args.dictionary as { entries: DictionaryEntry[] } | undefined)?.entries;
const row = (key: string) => document.querySelector(`[data-row="${key}"]`) as HTMLElement;

beforeEach(async () => {
  await act(async () => void (await i18n.changeLanguage("en")));
});

describe("vocabulary page", () => {
  it("a failed graph load leaves the dictionary sections", async () => {
    native(null);
    mount();
    await flush();
    expect(row("d:zed")).toBeInTheDocument();
    expect(screen.getByText("OKR")).toBeInTheDocument();
    expect(screen.queryByRole("region", { name: "Teams & People" })).toBeNull();
  });

  it("removing an alias leaves the dictionary; removing a correction rewrites the entry", async () => {
    const graph = { ...GRAPH, entities: [entity("p_al", "Alice", "person", { corrections: ["Alis", "Ellis"], aliases: ["Ali"] })], edges: [] };
    const fake = native(graph);
    mount();
    await flush();
    fireEvent.click(within(row("e:p_al")).getByRole("button", { name: "Remove Ali" }));
    await flush();
    expect(fake.callsOf("pelzan_context_save")).toHaveLength(1);
    expect(fake.callsOf("save_user_dictionary")).toHaveLength(0);

    fireEvent.click(within(row("e:p_al")).getByRole("button", { name: "Remove Alis" }));
    await flush();
    expect(lastDictionary(fake)?.[0]).toEqual({ word: "Alice", aliases: ["Ellis"] });
  });

  it("adding the fix akme twice leaves one; one inline editor is open at a time", async () => {
    const graph = { ...GRAPH, entities: [entity("o_acme", "Acme", "org", { corrections: ["ackme"] }), entity("t_x", "Xeno", "topic", { corrections: ["zeno"] })], edges: [] };
    const fake = native(graph);
    mount([]);
    await flush();
    const addFix = async (text: string) => {
      fireEvent.click(within(row("e:o_acme")).getByRole("button", { name: "Add fix" }));
      fireEvent.change(screen.getByRole("textbox", { name: "What it is misheard as" }), { target: { value: text } });
      fireEvent.click(screen.getByRole("button", { name: "Add" }));
      await flush();
    };
    await addFix("akme");
    await addFix(" akme ");
    const saved = fake.callsOf("pelzan_context_save").at(-1)!.args.graph as ContextGraph;
    expect(saved.entities[0].corrections).toEqual(["ackme", "akme"]);
    expect(lastDictionary(fake)?.[0]).toEqual({ word: "Acme", aliases: ["ackme", "akme"] });

    fireEvent.click(within(row("e:o_acme")).getByRole("button", { name: "Add fix" }));
    fireEvent.click(within(row("e:t_x")).getByRole("button", { name: "Add fix" }));
    expect(screen.getAllByRole("textbox", { name: "What it is misheard as" })).toHaveLength(1);
    expect(within(row("e:o_acme")).getByRole("button", { name: "Add fix" })).toBeInTheDocument();
  });

  it("85 plain terms show 80 and a button for the other 5", async () => {
    native({ version: 1, entities: [], edges: [] });
    mount(Array.from({ length: 85 }, (_, i) => ({ word: `term${i + 1}` })));
    await flush();
    expect(document.querySelectorAll(".pz-vocab-term")).toHaveLength(80);
    fireEvent.click(screen.getByRole("button", { name: "Show 5 more" }));
    expect(document.querySelectorAll(".pz-vocab-term")).toHaveLength(85);
    fireEvent.change(screen.getByRole("searchbox"), { target: { value: "term" } });
    fireEvent.change(screen.getByRole("searchbox"), { target: { value: "" } });
    expect(document.querySelectorAll(".pz-vocab-term")).toHaveLength(85);
  });

  it("deleting an entity removes its edges and leaves the dictionary", async () => {
    const fake = native();
    mount();
    await flush();
    fireEvent.click(screen.getAllByRole("button", { name: "Delete Big Co" })[0]);
    await flush();
    const saved = fake.callsOf("pelzan_context_save")[0].args.graph as ContextGraph;
    expect(saved.entities.some((e) => e.id === "o_big")).toBe(false);
    expect(saved.edges.some((e) => e.dstId === "o_big" || e.srcId === "o_big")).toBe(false);
    expect(fake.callsOf("save_user_dictionary")).toHaveLength(0);
    expect(screen.getByText("Removed")).toBeInTheDocument();
  });

  it("adds an entry with its id, edge and UTC dates, and puts its name first in the dictionary", async () => {
    const fake = native({ version: 1, entities: [], edges: [] });
    mount();
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "Add entry" }));
    const dialog = screen.getByRole("dialog");
    fireEvent.click(within(dialog).getByRole("button", { name: "Company" }));
    fireEvent.change(within(dialog).getByLabelText("Name"), { target: { value: " Initech " } });
    fireEvent.change(within(dialog).getByLabelText("Fixes"), { target: { value: "innitech、 inetech;" } });
    fireEvent.click(within(dialog).getByRole("button", { name: "Add" }));
    await flush();
    const saved = fake.callsOf("pelzan_context_save")[0].args.graph as ContextGraph;
    // 0.5 × 36 = 18 → "i" four times.
    expect(saved.entities[0]).toMatchObject({ id: `m_${NOW}_iiii`, name: "Initech", kind: "org", corrections: ["innitech", "inetech"], firstSeen: "2026-03-05", mentions: 1, source: "manual" });
    expect(saved.edges[0]).toEqual({ id: `ed_m_${NOW}`, srcId: "u_self", rel: "CLIENT_OR_ORG", dstId: `m_${NOW}_iiii`, fact: "Initech", validAt: "2026-03-05T09:14:00", invalidAt: null, supersededBy: null, confidence: 1 });
    expect(lastDictionary(fake)?.[0]).toEqual({ word: "Initech", aliases: ["innitech", "inetech"] });
  });

  it("an import while the plain tab is open returns to the all tab with the new people", async () => {
    native({ version: 1, entities: [], edges: [] });
    const { saves } = mount();
    await flush();
    fireEvent.click(screen.getByRole("tab", { name: "Plain List" }));
    fireEvent.click(screen.getByRole("button", { name: "Import from AI" }));
    fireEvent.change(screen.getByPlaceholderText("Paste the answer here…"), {
      target: { value: "People:\n- Dora | Analyst\nTerms:\n- Zettel" },
    });
    fireEvent.click(screen.getByRole("button", { name: "Import into Memory" }));
    await flush();
    expect(screen.getByRole("tab", { name: "All" })).toHaveAttribute("aria-selected", "true");
    expect(document.querySelector('[data-person="Dora"]')).toBeInTheDocument();
    expect(saves.at(-1)?.userDictionary).toMatchObject({ entries: expect.arrayContaining([{ word: "Zettel" }]) });
  });
});
