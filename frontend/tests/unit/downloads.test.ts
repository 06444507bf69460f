import { beforeEach, describe, expect, it, vi } from "vitest";
import { i18n } from "../../src/i18n";
import { isChineseLanguage } from "../../src/main/downloads/downloader";
import {
  BUILT_IN_MODEL_KEY,
  DOWNLOADED_BUILT_IN_MODEL_KEY,
  ModelDownloads,
  type DownloadsHost,
} from "../../src/main/downloads/modelDownloads";
import { shapeLoadedConfig, type LoadedConfig } from "../../src/main/services/config";
import { FakeNative } from "../support/fakeNative";

const PRESET = {
  id: "Qwen3-ASR-1.7B",
  name: "Qwen3 ASR 1.7B",
  backend: "TranscribeCpp",
  size: "1.2GB",
  downloadUrls: [{ name: "hf", url: "https://example.invalid/q.gguf", isChinaAccessible: false, priority: 1, extra: "x" }],
};

const SHIPPED = { modelId: "pocketsphinx-en-us", quantization: "F32" };
const DOWNLOADED = { modelId: "qwen3-asr-1.7b", quantization: "Q5_K_M" };

function configWith(asrModel: Record<string, unknown> | undefined): LoadedConfig {
  return shapeLoadedConfig({
    models: [{ id: "qwen3-asr-1.7b", name: "Qwen3 ASR" }],
    globalModelConfig: asrModel ? { asrModel } : {},
  });
}

function rig(asrModel: Record<string, unknown> | undefined, present: string[]) {
  const native = new FakeNative()
    .install()
    .on("log_from_frontend", null)
    .on("check_model_exists_cmd", ({ modelId }) => present.includes(String(modelId)))
    .on("save_config", null)
    .on("get_asr_model_list", [{ preset: { id: "other" } }, { preset: PRESET }])
    .on("download_model_with_source", ({ modelId }) => ({ success: true, modelId, path: "/m.gguf" }));
  let config: LoadedConfig | null = configWith(asrModel);
  const host = {
    config: () => config,
    replaceConfig: vi.fn((next: LoadedConfig) => (config = next)),
    reloadConfig: vi.fn(async () => {}),
    toast: vi.fn(),
    t: (key: string, options?: Record<string, unknown>) => i18n.t(key, options) as string,
    openFailed: vi.fn(),
  } satisfies DownloadsHost;
  const downloads = new ModelDownloads(host);
  const savedModels = () =>
    native.callsOf("save_config").map((c) => ((c.args.config as Record<string, unknown>).globalModelConfig as { asrModel: unknown }).asrModel);
  return { native, host, downloads, savedModels, current: () => config };
}

beforeEach(async () => {
  for (const level of ["info", "debug", "warn", "error"] as const) vi.spyOn(console, level).mockImplementation(() => {});
  await i18n.changeLanguage("en");
});

describe("the built-in model at start-up", () => {
  it.each([
    ["another usable model stays active", { modelId: "whisper-small" }, ["whisper-small", BUILT_IN_MODEL_KEY], []],
    ["another quantisation stays active", { modelId: "qwen3-asr-1.7b", quantization: "Q8_0" }, ["qwen3-asr-1.7b-Q8_0", BUILT_IN_MODEL_KEY], []],
    ["the shipped model already active saves nothing", SHIPPED, [BUILT_IN_MODEL_KEY], []],
    ["a missing active model is replaced by the shipped one", { modelId: "whisper-small" }, [BUILT_IN_MODEL_KEY], [SHIPPED]],
    ["no configured model takes the shipped one", undefined, [BUILT_IN_MODEL_KEY], [SHIPPED]],
    ["the shipped model comes before a downloaded built-in one", undefined, [BUILT_IN_MODEL_KEY, DOWNLOADED_BUILT_IN_MODEL_KEY], [SHIPPED]],
    ["a build that ships none takes the downloaded built-in one", undefined, [DOWNLOADED_BUILT_IN_MODEL_KEY], [DOWNLOADED]],
  ])("%s", async (_what, active, present, saved) => {
    const { downloads, savedModels, native } = rig(active, present);
    await downloads.ensureBuiltInModel({ keepUsableActive: true });
    expect(savedModels()).toEqual(saved);
    expect(native.callsOf("download_model_with_source")).toEqual([]);
  });

  it("downloads the built-in model silently when the build ships none, then makes it active", async () => {
    const { downloads, native, host, savedModels } = rig(undefined, []);
    native.on("download_model_with_source", ({ modelId }) => {
      native.on("check_model_exists_cmd", true);
      return { success: true, modelId };
    });
    await downloads.ensureBuiltInModel({ keepUsableActive: true });
    expect(host.toast).not.toHaveBeenCalled();
    expect(native.callsOf("download_model_with_source").map((c) => c.args)).toEqual([
      {
        modelId: DOWNLOADED_BUILT_IN_MODEL_KEY,
        sources: [{ name: "hf", url: "https://example.invalid/q.gguf", isChinaAccessible: false, priority: 1 }],
        preferredSource: null,
        preferChina: expect.any(Boolean),
      },
    ]);
    expect(savedModels()).toEqual([{ modelId: "qwen3-asr-1.7b", quantization: "Q5_K_M" }]);
  });
});

describe("a built-in model this build cannot run", () => {
  // The list marks the catalogue's model: the shipped model missing starts no download, and the
  // announced call tells the user why, in either language.
  it.each([
    ["en", "The speech model that comes with Pelzan is missing. Reinstall Pelzan to bring it back.", "Not available on this platform: this build's speech engine cannot run qwen3_asr models."],
    ["zh", "Pelzan 自带的语音模型缺失，请重新安装 Pelzan 以恢复。", "此平台不可用：本版本的语音引擎无法运行 qwen3_asr 模型。"],
  ])("is never downloaded (%s)", async (language, title, description) => {
    await i18n.changeLanguage(language);
    const { downloads, native, host, savedModels } = rig(undefined, []);
    native.on("get_asr_model_list", [{ preset: PRESET, runnable: false, architecture: "qwen3_asr" }]);
    expect(downloads.builtInMissing()).toBeNull();
    await downloads.ensureBuiltInModel({ keepUsableActive: true });
    expect(host.toast).not.toHaveBeenCalled();
    expect(downloads.builtInMissing()).toEqual({ architecture: "qwen3_asr" });
    expect(await downloads.builtInOffer()).toEqual({ kind: "reinstall", architecture: "qwen3_asr" });
    await downloads.ensureBuiltInModel({ announce: true });
    expect(host.toast).toHaveBeenCalledWith({ type: "error", title, description });
    expect(native.callsOf("download_model_with_source")).toEqual([]);
    expect(downloads.isDownloading(DOWNLOADED_BUILT_IN_MODEL_KEY)).toBe(false);
    expect(savedModels()).toEqual([]);
  });
});

describe("what the built-in model needs", () => {
  it.each([
    ["the shipped model on disk", [BUILT_IN_MODEL_KEY], [{ preset: PRESET }], { kind: "present", name: "pocketsphinx-en-us" }, null],
    ["a runnable catalogue entry", [], [{ preset: PRESET }], { kind: "download", name: "Qwen3 ASR 1.7B" }, null],
    [
      "an entry this build cannot run",
      [],
      [{ preset: PRESET, runnable: false, architecture: "qwen3_asr" }],
      { kind: "reinstall", architecture: "qwen3_asr" },
      { architecture: "qwen3_asr" },
    ],
    ["a catalogue without the entry", [], [{ preset: { id: "other" } }], { kind: "reinstall", architecture: "" }, { architecture: "" }],
  ])("%s", async (_what, present, list, offer, missing) => {
    const { downloads, native, savedModels } = rig(undefined, present);
    native.on("get_asr_model_list", list);
    expect(await downloads.builtInOffer()).toEqual(offer);
    expect(downloads.builtInMissing()).toEqual(missing);
    // Asking changes nothing.
    expect(native.callsOf("download_model_with_source")).toEqual([]);
    expect(savedModels()).toEqual([]);
  });
});

describe("downloads and their events", () => {
  it("does nothing while the built-in model's download runs, and drops an entry whose download did not succeed", async () => {
    const { downloads, native } = rig(undefined, []);
    const download = native.deferred("download_model_with_source");
    const first = downloads.ensureBuiltInModel({ announce: true });
    await vi.waitFor(() => expect(download.waiting).toBe(1));
    expect(downloads.isDownloading(DOWNLOADED_BUILT_IN_MODEL_KEY)).toBe(true);
    await downloads.ensureBuiltInModel({ announce: true });
    expect(native.callsOf("get_asr_model_list")).toHaveLength(1);
    download.resolve({ success: false, modelId: DOWNLOADED_BUILT_IN_MODEL_KEY, error: "no source reachable" });
    await first;
    expect(downloads.isDownloading(DOWNLOADED_BUILT_IN_MODEL_KEY)).toBe(false);
  });

  it("follows progress, opens the failure dialog on an error and retries with an announcement", async () => {
    const { downloads, native, host } = rig({ modelId: "qwen3-asr-1.7b", quantization: "Q5_K_M" }, []);
    const detach = downloads.attach();
    await vi.waitFor(() => expect(native.subscriptions.size).toBe(4));
    native.deliver("download-progress", { modelId: DOWNLOADED_BUILT_IN_MODEL_KEY, downloaded: 5, total: 10, percentage: 50, speed: 1 });
    expect(downloads.snapshot()[DOWNLOADED_BUILT_IN_MODEL_KEY]).toEqual({
      downloading: true,
      progress: { modelId: DOWNLOADED_BUILT_IN_MODEL_KEY, downloaded: 5, total: 10, percentage: 50, speed: 1 },
    });
    native.deliver("download-error", { modelId: DOWNLOADED_BUILT_IN_MODEL_KEY, error: "HTTP 404" });
    expect(downloads.isDownloading(DOWNLOADED_BUILT_IN_MODEL_KEY)).toBe(false);
    expect(host.openFailed).toHaveBeenCalledWith({ modelId: DOWNLOADED_BUILT_IN_MODEL_KEY, modelName: "Qwen3 ASR", error: "HTTP 404" });

    await downloads.ensureBuiltInModel({ announce: true });
    expect(host.toast).toHaveBeenCalledWith({ type: "info", title: "Downloading the speech model…" });
    expect(native.callsOf("download_model_with_source")).toHaveLength(1);
    detach();
    await vi.waitFor(() => expect(native.subscriptions.size).toBe(0));
  });

  it("offers to switch to a newly downloaded quantisation of the active model, and only then", async () => {
    const { downloads, native, host, savedModels, current } = rig({ modelId: "qwen3-asr-1.7b", quantization: "Q5_K_M" }, []);
    native.on("switch_asr_model", { success: true });
    downloads.attach();
    await vi.waitFor(() => expect(native.subscriptions.size).toBe(4));

    native.deliver("download-complete", { modelId: "qwen3-asr-1.7b-Q5_K_M", path: "/a" });
    await vi.waitFor(() => expect(host.reloadConfig).toHaveBeenCalledTimes(1));
    expect(host.toast).not.toHaveBeenCalled();

    native.deliver("download-complete", { modelId: "qwen3-asr-1.7b-q4_k_m", path: "/b" });
    await vi.waitFor(() => expect(host.toast).toHaveBeenCalledTimes(1));
    const offer = host.toast.mock.calls[0][0];
    expect(offer).toMatchObject({ type: "success", title: "Qwen3 ASR Q4_K_M is downloaded", description: "Switch to the new version now?" });
    offer.action.onClick();
    await vi.waitFor(() => expect(host.toast).toHaveBeenCalledTimes(2));
    expect(native.callsOf("switch_asr_model").map((c) => c.args)).toEqual([
      { oldModelId: "qwen3-asr-1.7b-Q5_K_M", newModelId: "qwen3-asr-1.7b-q4_k_m" },
    ]);
    expect(savedModels()).toEqual([{ modelId: "qwen3-asr-1.7b", quantization: "Q4_K_M" }]);
    expect(host.toast.mock.calls[1][0]).toEqual({ type: "success", title: "Model switched" });
    expect(current()?.globalModelConfig).toMatchObject({ asrModel: { quantization: "Q4_K_M" } });
  });

  it("prefers the mirrors reachable from China by the stored language, else the browser's", () => {
    localStorage.setItem("pelzan.language", "en-US");
    expect(isChineseLanguage()).toBe(false);
    localStorage.removeItem("pelzan.language");
    const language = vi.spyOn(navigator, "language", "get").mockReturnValue("zh-CN");
    expect(isChineseLanguage()).toBe(true);
    language.mockReturnValue("fr-FR");
    expect(isChineseLanguage()).toBe(false);
  });
});
