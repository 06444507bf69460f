import { describe, expect, it } from "vitest";
import {
  DEFAULT_OLLAMA_BASE_URL,
  loadConfigWithNotice,
  parseModelId,
  saveConfig,
  shapeConfigForSave,
  shapeLoadedConfig,
} from "../../src/main/services/config";
import { FakeNative } from "../support/fakeNative";

describe("model ids", () => {
  it.each([
    ["x-q4_k_m", { baseId: "x", quant: "Q4_K_M" }],
    ["x-Q4_K", { baseId: "x-Q4_K" }],
    ["whisper-large-v3-F16", { baseId: "whisper-large-v3", quant: "F16" }],
    ["m-bf16", { baseId: "m", quant: "BF16" }],
    ["m-q5_k_s", { baseId: "m", quant: "Q5_K_S" }],
    ["", { baseId: "" }],
    [undefined, { baseId: "" }],
  ])("%j parses to %j", (id, expected) => {
    expect(parseModelId(id)).toEqual(expected);
  });
});

describe("loaded form", () => {
  it("fills model and scene defaults and drops what the views do not carry", () => {
    const loaded = shapeLoadedConfig({
      configVersion: 3,
      outputScript: "zh-HK",
      models: [{ id: "m1", size: "", extra: true }],
      scenes: [{ id: "s1", name: "", model: {}, loadStrategy: { type: "Lazy", idleSecs: 30 } }],
      logSettings: { level: "warn" },
    });
    expect(loaded.outputScript).toBeUndefined();
    expect("logSettings" in loaded).toBe(false);
    expect(loaded.models[0]).toMatchObject({ id: "m1", size: "0MB", downloaded: false, downloadUrls: [], languages: [] });
    expect("extra" in loaded.models[0]).toBe(false);
    expect(loaded.scenes[0]).toMatchObject({ model: { modelId: "" }, autoType: true });
    expect(loaded.scenes[0].loadStrategy).toEqual({ type: "Lazy", idleSecs: 30 });
    expect(shapeLoadedConfig({ outputScript: "zh-TW" }).outputScript).toBe("zh-TW");
  });
});

describe("form sent with save_config", () => {
  it("names scenes, keeps a stored load strategy and fills the defaults", () => {
    const saved = shapeConfigForSave(
      shapeLoadedConfig({
        scenes: [
          { id: "a", name: "", promptType: "translate" },
          { id: "b", name: "", promptType: "" },
          { id: "c", name: "Mail", autoType: false, model: { modelId: "m", quantization: "Q8_0" } },
          { id: "d", name: "Notes", loadStrategy: { type: "Lazy", idle_timeout: { idle_timeout: 600 } } },
          { id: "e", name: "Odd", loadStrategy: { type: "Sometimes" } },
        ],
      }),
    );
    const scenes = saved.scenes as Record<string, unknown>[];
    expect(scenes.map((s) => s.name)).toEqual(["translate", "Unknown", "Mail", "Notes", "Odd"]);
    expect(scenes.map((s) => s.loadStrategy)).toEqual([
      { type: "Always" },
      { type: "Always" },
      { type: "Always" },
      { type: "Lazy", idle_timeout: { idle_timeout: 600 } },
      { type: "Always" },
    ]);
    expect(scenes[2]).toMatchObject({ autoType: false, model: { modelId: "m", quantization: "Q8_0" } });
    expect(saved).toMatchObject({ models: [], modelLanguagePrefs: {}, modelQuantPrefs: {}, segmentTranscribe: true });
    expect(saved.llm).toEqual({
      enabled: false,
      provider: { providerType: "ollama", enabled: true, baseUrl: DEFAULT_OLLAMA_BASE_URL, model: "qwen2.5:3b", timeoutSecs: 30 },
      systemPrompt: "",
      maxTokens: 1024,
      temperature: 0.3,
    });
  });

  it("keeps the loaded keys as they are and sends no others", () => {
    const loaded = shapeLoadedConfig({ autoStart: false, segmentTranscribe: false, llmProfiles: [{ id: "p" }], outputScript: "zh-CN" });
    (loaded as unknown as Record<string, unknown>).stray = 1;
    const saved = shapeConfigForSave(loaded);
    expect(saved).toMatchObject({ autoStart: false, segmentTranscribe: false, outputScript: "zh-CN" });
    expect((saved.llmProfiles as unknown[]).length).toBe(1);
    expect("stray" in saved).toBe(false);
  });

  it("goes through load_config and save_config", async () => {
    const native = new FakeNative().install();
    native.on("load_config", { config: { checkUpdates: true }, versionMatches: false }).on("save_config", null);
    const { config, versionMatches } = await loadConfigWithNotice();
    expect(versionMatches).toBe(false);
    await saveConfig(config);
    expect(native.commandNames()).toEqual(["load_config", "save_config"]);
    expect(Object.keys(native.calls[1].args)).toEqual(["config"]);
  });
});
