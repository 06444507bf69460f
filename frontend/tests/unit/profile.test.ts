import { describe, expect, it } from "vitest";
import {
  buildProfileRequest,
  hasProfileMarker,
  mergeImportedDictionary,
  mergeProfileIntoGraph,
  parsedAnything,
  parseProfile,
  profileEntityId,
  type ContextGraph,
} from "../../src/main/services/profile";

// 2026-03-05T09:14:00Z
const NOW = Date.UTC(2026, 2, 5, 9, 14, 0);
const clock = { now: () => NOW };
const parse = (text: string) => parseProfile(text, clock);

const ALICE_PROFILE = [
  "[PELZAN-PROFILE]",
  "People:",
  "- Alice | PM at Acme | Alias: Ali、Al | Fix: Alis; Ellis | Related: Acme",
  "Organizations:",
  "- Acme | Our main client",
  "[/PELZAN-PROFILE]",
].join("\n");

describe("profile request", () => {
  it.each([
    ["zh-CN", "请把你目前已知关于我的工作背景", "- 单独难写的专有词或英文缩写 (错音1, 错音2)"],
    ["en", "Please summarize what you already know about me", "- TechnicalTerm (misspelling1, misspelling2)"],
  ])("is chosen by the language %s and has 18 lines", (language, start, line17) => {
    const request = buildProfileRequest(language);
    const lines = request.split("\n");
    expect(lines).toHaveLength(18);
    expect(lines[0].startsWith(start)).toBe(true);
    expect(lines[4]).toBe("");
    expect(lines[5]).toBe("[PELZAN-PROFILE]");
    expect(lines[16]).toBe(line17);
    expect(lines[17]).toBe("[/PELZAN-PROFILE]");
    expect(hasProfileMarker(request)).toBe(true);
  });

  it.each(["zh", "en"])("the unedited %s request yields nothing", (language) => {
    const request = buildProfileRequest(language);
    // Also the request's body alone, as an assistant might echo it back.
    const body = request.slice(request.lastIndexOf("[PELZAN-PROFILE]"));
    for (const text of [request, body]) expect(parsedAnything(parse(text))).toBe(false);
  });
});

describe("profile parser", () => {
  it("reads a fenced answer between markers as without the fence", () => {
    const inner = "Background: Product lead at Acme\nTerms:\n- Kubernetes (cube nets)";
    const fenced = `Sure! Here it is:\n[PELZAN-PROFILE]\n\`\`\`text\n${inner}\n\`\`\`\n[/PELZAN-PROFILE]\nHope it helps.`;
    const plain = parse(inner);
    expect(parse(fenced)).toEqual(plain);
    expect(plain.background).toBe("Product lead at Acme");
    expect(plain.dictionaryEntries).toEqual([{ word: "Kubernetes", aliases: ["cube nets"] }]);
  });

  it("reads a body without any marker from its first line", () => {
    const result = parse("Style:\n1. Short sentences\n2) Keep English terms\nTerms:\nAPI；SDK (s d k); OKR");
    expect(result.styleRules).toEqual(["Short sentences", "Keep English terms"]);
    expect(result.dictionaryEntries).toEqual([{ word: "API" }, { word: "SDK", aliases: ["s d k"] }, { word: "OKR" }]);
  });

  it("takes decorated headers but not a name with a dash", () => {
    const result = parse("## **People:**\n- Bob | Designer\nPeople - Alice");
    expect(result.entities.map((e) => [e.name, e.kind])).toEqual([
      ["Bob", "person"],
      ["People - Alice", "person"],
    ]);
    expect(parse("**人脉：**\n- 王伟 | 同事").entities[0]).toMatchObject({ name: "王伟", id: "p_王伟" });
    expect(parse("### Topics   and\ttools:\n- Pelzan").entities[0].kind).toBe("topic");
  });

  it("parses the Alice line with keyed cells and relates her to Acme", () => {
    const result = parse(ALICE_PROFILE);
    const [alice, acme] = result.entities;
    expect(alice).toEqual({
      id: "p_alice",
      name: "Alice",
      kind: "person",
      summary: "PM at Acme",
      aliases: ["Ali", "Al"],
      corrections: ["Alis", "Ellis"],
      firstSeen: "2026-03-05",
      lastSeen: "2026-03-05",
      mentions: 1,
      source: "ai-import",
    });
    expect(acme).toMatchObject({ id: "o_acme", kind: "org", summary: "Our main client" });
    expect(result.edges).toEqual([
      { id: "ed_1_u_self__alice", srcId: "u_self", rel: "COLLABORATES_WITH", dstId: "p_alice", fact: "PM at Acme", validAt: "2026-03-05T09:14:00", invalidAt: null, supersededBy: null, confidence: 0.9 },
      { id: "ed_2__alice_o_acme", srcId: "p_alice", rel: "RELATED_TO", dstId: "o_acme", fact: "Alice ↔ Acme", validAt: "2026-03-05T09:14:00", invalidAt: null, supersededBy: null, confidence: 0.9 },
      { id: "ed_3_u_self_o_acme", srcId: "u_self", rel: "CLIENT_OR_ORG", dstId: "o_acme", fact: "Our main client", validAt: "2026-03-05T09:14:00", invalidAt: null, supersededBy: null, confidence: 0.9 },
    ]);
    expect(result.dictionaryEntries).toEqual([{ word: "Alice", aliases: ["Alis", "Ellis"] }, { word: "Acme" }]);
  });

  it("drops none-like pieces, folds a repeated name, and keeps free cells as the summary", () => {
    const result = parse("People:\n- Carol (Karol) | Fix: 无, n/a | Lead\n- carol | Alias: CJ | Berlin office");
    expect(result.entities).toHaveLength(1);
    expect(result.entities[0]).toMatchObject({ name: "Carol", summary: "Lead", aliases: ["CJ"], corrections: ["Karol"] });
    expect(parse("Orgs:\n- Initech | Client | Since 2020").entities[0].summary).toBe("Client · Since 2020");
  });

  it("the 81st entity becomes only a dictionary term", () => {
    const lines = Array.from({ length: 81 }, (_, i) => `- Person${i + 1} (P${i + 1}x)`);
    const result = parse(`People:\n${lines.join("\n")}`);
    expect(result.entities).toHaveLength(80);
    expect(result.entities.some((e) => e.name === "Person81")).toBe(false);
    expect(result.dictionaryEntries).toHaveLength(81);
    expect(result.dictionaryEntries[80]).toEqual({ word: "Person81", aliases: ["P81x"] });
    expect(result.edges.some((e) => e.dstId === "p_person81")).toBe(false);
  });

  it("keeps the first 8 distinct style rules, each cut to 80 characters", () => {
    const long = "x".repeat(100);
    const rules = ["a", "a", long, "b", "c", "d", "e", "f", "g", "h", "i"];
    const result = parse(`Style:\n${rules.map((r) => `- ${r}`).join("\n")}`);
    expect(result.styleRules).toEqual(["a", "x".repeat(80), "b", "c", "d", "e", "f", "g"]);
  });

  it("cuts the background to 180 characters and skips a parenthesised placeholder", () => {
    expect(parse(`Background: ${"y".repeat(200)}`).background).toBe("y".repeat(180));
    expect(parse("背景：（占位）\n- Runs a bakery").background).toBe("Runs a bakery");
  });
});

describe("entity ids", () => {
  it.each([
    ["org", "Ωmega Labs!", "o_ωmega_labs"],
    ["person", "  Mary   Ann ", "p_mary_ann"],
    ["topic", "a".repeat(40), `t_${"a".repeat(32)}`],
    // "!!!": 33 → 33·31+33 = 1056 → 1056·31+33 = 32769.
    ["org", "!!!", "o_32769"],
  ] as const)("%s %j gets %j", (kind, name, id) => {
    expect(profileEntityId(kind, name)).toBe(id);
  });

  it("a hash beyond 32 bits wraps and takes its absolute value", () => {
    // 40 "?" (63 each): worked out with 32-bit wrapping, as a C int would.
    let h = 0;
    for (let i = 0; i < 40; i++) h = (Math.imul(h, 31) + 63) | 0;
    expect(profileEntityId("topic", "?".repeat(40))).toBe(`t_${Math.abs(h)}`);
  });
});

describe("merging a profile", () => {
  it("updates an existing name (case ignored) and remaps the edges pointing at the import", () => {
    const graph: ContextGraph = {
      version: 1,
      entities: [
        { id: "m_1", name: "alice", kind: "person", summary: "", aliases: ["Ali"], corrections: [], firstSeen: "2025-01-01", lastSeen: "2025-06-01", mentions: 3, source: "manual" },
      ],
      edges: [{ id: "ed_m_1", srcId: "u_self", rel: "COLLABORATES_WITH", dstId: "m_1", fact: "alice", validAt: "2025-01-01T00:00:00", invalidAt: null, supersededBy: null, confidence: 1 }],
    };
    const profile = parse(ALICE_PROFILE);
    const merged = mergeProfileIntoGraph(graph, profile.entities, profile.edges, clock);
    expect(merged.entities).toHaveLength(2);
    expect(merged.entities[0]).toMatchObject({
      id: "m_1",
      mentions: 4,
      lastSeen: "2026-03-05",
      firstSeen: "2025-01-01",
      summary: "PM at Acme",
      aliases: ["Ali", "Al"],
      corrections: ["Alis", "Ellis"],
    });
    // The self edge already exists once remapped; the relation now starts at the existing id.
    expect(merged.edges.map((e) => [e.srcId, e.rel, e.dstId])).toEqual([
      ["u_self", "COLLABORATES_WITH", "m_1"],
      ["m_1", "RELATED_TO", "o_acme"],
      ["u_self", "CLIENT_OR_ORG", "o_acme"],
    ]);
    // The graph handed in is untouched.
    expect(graph.entities[0].mentions).toBe(3);
  });

  it("the dictionary merge is a union keeping current entries first", () => {
    expect(
      mergeImportedDictionary(
        [{ word: "Acme", aliases: ["akme"] }, { word: "OKR" }],
        [{ word: "acme", aliases: ["ackme"] }, { word: "SDK" }],
      ),
    ).toEqual([{ word: "Acme", aliases: ["akme", "ackme"] }, { word: "OKR" }, { word: "SDK" }]);
  });
});
