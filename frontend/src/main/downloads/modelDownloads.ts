/**
 * Model downloads as the main window keeps them: one state per model being downloaded (which the
 * home view and the dictation controller read), the built-in model made present and active, the
 * offer to switch to a newly downloaded quantisation of the active model, and the failures handed
 * to the shell's dialog.
 */
import { invoke } from "../../bridge/core";
import { createLogger, errorText } from "../../shared/logger";
import type { ToastInput } from "../components";
import { Subscriptions } from "../listeners";
import { getAsrModelList, parseModelId, saveConfig, type LoadedConfig } from "../services/config";
import {
  activeAsrModel,
  activeModelKey,
  BUILT_IN_MODEL,
  DOWNLOADED_BUILT_IN_MODEL,
  modelDisplayName,
  modelKeyOf,
} from "../dictation/rules";
import {
  checkModelExists,
  downloadModel,
  downloadModelWithSource,
  isChineseLanguage,
  subscribeToDownloadCancelled,
  subscribeToDownloadComplete,
  subscribeToDownloadError,
  subscribeToDownloadProgress,
  type DownloadProgress,
  type DownloadSource,
} from "./downloader";

const asrLog = createLogger("ASR");
const log = createLogger("Downloads");

export interface DownloadState {
  downloading: true;
  progress?: DownloadProgress;
}

export type DownloadStates = Readonly<Record<string, DownloadState>>;

export interface FailedDownload {
  modelId: string;
  modelName: string;
  error: string;
}

/** A model record as a download starts it. */
export interface DownloadableModel {
  id: string;
  downloadUrls?: readonly DownloadSource[];
  modelType?: string;
  [field: string]: unknown;
}

export interface DownloadsHost {
  config(): LoadedConfig | null;
  /** Replaces the shell's configuration (not saved). */
  replaceConfig(config: LoadedConfig): void;
  /** Loads the configuration again into the shell. */
  reloadConfig(): Promise<void>;
  toast(toast: ToastInput): void;
  t(key: string, options?: Record<string, unknown>): string;
  openFailed(failure: FailedDownload): void;
}

export const BUILT_IN_MODEL_KEY = modelKeyOf(BUILT_IN_MODEL.modelId, BUILT_IN_MODEL.quantization);
export const DOWNLOADED_BUILT_IN_MODEL_KEY = modelKeyOf(
  DOWNLOADED_BUILT_IN_MODEL.modelId,
  DOWNLOADED_BUILT_IN_MODEL.quantization,
);

type Obj = Record<string, unknown>;

function asObject(value: unknown): Obj {
  return value !== null && typeof value === "object" && !Array.isArray(value) ? (value as Obj) : {};
}

export interface EnsureOptions {
  /** Announce the download with a toast. */
  announce?: boolean;
  /**
   * Leave a usable active model alone: the start-up call, so that a user's own model (or another
   * quantisation of the built-in one) stays active across restarts.
   */
  keepUsableActive?: boolean;
}

/** The shipped model is missing and no download can replace it: a reinstall brings it back. */
export interface BuiltInMissing {
  /** The catalogue model's architecture this build cannot run; empty when the catalogue has none to fetch. */
  architecture: string;
}

/** What the built-in model needs: nothing (on disk), a download, or a reinstall. */
export type BuiltInOffer =
  | { kind: "present"; name: string }
  | { kind: "download"; name: string }
  | { kind: "downloading"; name: string }
  | { kind: "reinstall"; architecture: string };

type CatalogueEntry =
  | { kind: "none" }
  | { kind: "unrunnable"; architecture: string }
  | { kind: "download"; name: string; entry: Obj; urls: Obj[] };

export class ModelDownloads {
  private states: Record<string, DownloadState> = {};
  private missing: BuiltInMissing | null = null;
  private readonly watchers = new Set<() => void>();

  constructor(private readonly host: DownloadsHost) {}

  // ---- state for the views ----

  readonly subscribe = (watcher: () => void): (() => void) => {
    this.watchers.add(watcher);
    return () => this.watchers.delete(watcher);
  };

  readonly snapshot = (): DownloadStates => this.states;

  isDownloading(key: string): boolean {
    return Object.prototype.hasOwnProperty.call(this.states, key);
  }

  private set(key: string, state: DownloadState | null): void {
    const next = { ...this.states };
    if (state) next[key] = state;
    else if (key in next) delete next[key];
    else return;
    this.states = next;
    for (const watcher of [...this.watchers]) watcher();
  }

  // ---- events ----

  /** Follows the download events until the returned function runs. */
  attach(): () => void {
    const subscriptions = new Subscriptions(log);
    subscriptions.adopt(
      subscribeToDownloadProgress((progress) => this.set(progress.modelId, { downloading: true, progress })),
      "download-progress",
    );
    subscriptions.adopt(
      subscribeToDownloadComplete(({ modelId }) => void this.completed(modelId)),
      "download-complete",
    );
    subscriptions.adopt(
      subscribeToDownloadError(({ modelId, error }) => {
        log.error(`Download failed for model ${modelId}: ${error}`);
        this.set(modelId, null);
        const { baseId } = parseModelId(modelId);
        this.host.openFailed({ modelId, modelName: modelDisplayName(this.host.config(), modelId, baseId), error });
      }),
      "download-error",
    );
    subscriptions.adopt(
      subscribeToDownloadCancelled(({ modelId }) => {
        log.info(`Download cancelled for model ${modelId}`);
        this.set(modelId, null);
      }),
      "download-cancelled",
    );
    return () => subscriptions.close();
  }

  private async completed(modelId: string): Promise<void> {
    this.set(modelId, null);
    try {
      await this.host.reloadConfig();
    } catch (error) {
      log.error(`Failed to reload config: ${errorText(error)}`);
    }
    this.offerQuantSwitch(modelId);
  }

  private offerQuantSwitch(downloadedId: string): void {
    const config = this.host.config();
    const { baseId, quant } = parseModelId(downloadedId);
    const active = activeAsrModel(config);
    if (!quant || active.modelId !== baseId || quant === active.quantization.toUpperCase()) return;
    const { t } = this.host;
    this.host.toast({
      type: "success",
      title: t("download.quantDownloadComplete", { model: modelDisplayName(config, baseId), quant: quant.toUpperCase() }),
      description: t("download.switchQuantHint"),
      action: { label: t("download.switchNow"), onClick: () => void this.switchTo(downloadedId, baseId, quant) },
    });
  }

  private async switchTo(downloadedId: string, baseId: string, quant: string): Promise<void> {
    const { t } = this.host;
    try {
      const answer = asObject(
        await invoke("switch_asr_model", { oldModelId: activeModelKey(this.host.config()), newModelId: downloadedId }),
      );
      if (answer.success === true) {
        await this.makeActive(baseId, quant);
        this.host.toast({ type: "success", title: t("download.switchSuccess") });
      } else {
        this.host.toast({ type: "error", title: t("download.switchFailed"), description: String(answer.error ?? "") });
      }
    } catch (error) {
      log.error(`Failed to switch model: ${errorText(error)}`);
      this.host.toast({ type: "error", title: t("download.switchFailed"), description: errorText(error) });
    }
  }

  // ---- the built-in model ----

  /** The shipped model's state when it is missing and nothing runnable can replace it, else null. */
  readonly builtInMissing = (): BuiltInMissing | null => this.missing;

  private setMissing(missing: BuiltInMissing | null): void {
    if (missing === this.missing || (missing && this.missing && missing.architecture === this.missing.architecture)) return;
    this.missing = missing;
    for (const watcher of [...this.watchers]) watcher();
  }

  /**
   * What the built-in model needs, without changing anything: present on disk, a download from
   * the catalogue (or the one already running), or a reinstall (the shipped model is missing and the catalogue has no entry
   * this build can fetch and run).
   */
  async builtInOffer(): Promise<BuiltInOffer> {
    const config = this.host.config();
    if (await checkModelExists(BUILT_IN_MODEL_KEY)) {
      this.setMissing(null);
      return { kind: "present", name: modelDisplayName(config, BUILT_IN_MODEL_KEY, BUILT_IN_MODEL.modelId) };
    }
    const key = DOWNLOADED_BUILT_IN_MODEL_KEY;
    if (await checkModelExists(key)) {
      this.setMissing(null);
      return { kind: "present", name: modelDisplayName(config, key, DOWNLOADED_BUILT_IN_MODEL.modelId) };
    }
    const found = await this.catalogueEntry();
    if (found.kind === "download") {
      this.setMissing(null);
      return { kind: this.isDownloading(key) ? "downloading" : "download", name: found.name };
    }
    const architecture = found.kind === "unrunnable" ? found.architecture : "";
    this.setMissing({ architecture });
    return { kind: "reinstall", architecture };
  }

  /** The catalogue's entry of the downloaded built-in model, and whether this build can fetch it. */
  private async catalogueEntry(): Promise<CatalogueEntry> {
    const { modelId } = DOWNLOADED_BUILT_IN_MODEL;
    const list = await getAsrModelList<unknown[]>();
    const item = (Array.isArray(list) ? list : [])
      .map(asObject)
      .find((candidate) => String(asObject(candidate.preset).id ?? "").toLowerCase() === modelId.toLowerCase());
    const entry = item ? asObject(item.preset) : undefined;
    const urls = Array.isArray(entry?.downloadUrls) ? (entry.downloadUrls as unknown[]).map(asObject) : [];
    if (!item || !entry || urls.length === 0) return { kind: "none" };
    // This build's recognition library cannot run that model: fetching it would leave a model
    // that answers nothing.
    if (item.runnable === false) return { kind: "unrunnable", architecture: String(item.architecture ?? "") };
    const name = typeof entry.name === "string" && entry.name.trim() !== "" ? entry.name : modelId;
    return { kind: "download", name, entry, urls };
  }

  async ensureBuiltInModel(options: EnsureOptions = {}): Promise<void> {
    try {
      const config = this.host.config();
      if (!config) return;
      if (options.keepUsableActive) {
        const activeKey = activeModelKey(config);
        if (activeKey !== "" && (await checkModelExists(activeKey))) return;
      }
      // The model the build ships needs no download.
      if (await checkModelExists(BUILT_IN_MODEL_KEY)) {
        this.setMissing(null);
        await this.makeActive(BUILT_IN_MODEL.modelId, BUILT_IN_MODEL.quantization);
        return;
      }
      const key = DOWNLOADED_BUILT_IN_MODEL_KEY;
      const { modelId, quantization } = DOWNLOADED_BUILT_IN_MODEL;
      if (await checkModelExists(key)) {
        this.setMissing(null);
        await this.makeActive(modelId, quantization);
        return;
      }
      if (this.isDownloading(key)) return;
      const found = await this.catalogueEntry();
      if (found.kind !== "download") {
        // The shipped model is what is missing, and only a reinstall brings it.
        const architecture = found.kind === "unrunnable" ? found.architecture : "";
        this.setMissing({ architecture });
        if (found.kind === "unrunnable") {
          asrLog.warn(
            `The shipped model ${BUILT_IN_MODEL_KEY} is missing; ${key} is not downloaded: this build cannot run ${architecture} models`,
          );
        } else {
          asrLog.warn(`No download source for built-in model: ${key}`);
        }
        if (options.announce) {
          const { t } = this.host;
          this.host.toast({
            type: "error",
            title: t("download.builtInMissing"),
            description: architecture !== "" ? t("download.notOnThisPlatform", { architecture }) : undefined,
          });
        }
        return;
      }
      this.setMissing(null);
      if (this.isDownloading(key)) return;
      const { entry, urls } = found;
      if (options.announce) {
        this.host.toast({ type: "info", title: this.host.t("toast.asrModelDownloadStarted", { name: entry.name }) });
      }
      await this.startDownload({
        id: key,
        name: entry.name,
        backend: entry.backend ?? "Whisper",
        size: entry.size,
        downloaded: false,
        downloadUrls: urls.map((u) => ({ name: u.name, url: u.url, isChinaAccessible: u.isChinaAccessible, priority: u.priority })),
        languages: entry.languages,
        description: entry.description,
        modelType: "asr",
        supportsAutoDetect: entry.supportsAutoDetect,
        supportsStreaming: entry.supportsStreaming,
        accuracyScore: entry.accuracyScore,
        speedScore: entry.speedScore,
      });
      if (await checkModelExists(key)) await this.makeActive(modelId, quantization);
    } catch (error) {
      asrLog.error(`ensure built-in model failed: ${errorText(error)}`);
    }
  }

  private async makeActive(modelId: string, quantization: string): Promise<void> {
    const config = this.host.config();
    if (!config) return;
    const active = activeAsrModel(config);
    if (active.modelId === modelId && active.quantization === quantization) return;
    const next: LoadedConfig = {
      ...config,
      globalModelConfig: { ...asObject(config.globalModelConfig), asrModel: { modelId, quantization } },
    };
    this.host.replaceConfig(next);
    await saveConfig(next);
    asrLog.info(`active model -> ${modelKeyOf(modelId, quantization)}`);
  }

  // ---- one download ----

  /**
   * Starts a download and waits for its command to answer. The entry leaves the map through the
   * download events; an unsuccessful answer removes it as well, since a download that failed
   * before it began may never send one, and the model would otherwise count as downloading (and
   * refuse dictation) for the rest of the session.
   */
  async startDownload(model: DownloadableModel): Promise<void> {
    const id = model.id;
    log.info(`Download model: ${id} (${String(model.modelType ?? "")})`);
    this.set(id, { downloading: true });
    try {
      const sources = model.downloadUrls ?? [];
      let result;
      if (sources.length > 0) {
        const preferChina = isChineseLanguage();
        log.info(`Downloading ${id} (prefer China: ${preferChina}) from ${JSON.stringify(sources)}`);
        result = await downloadModelWithSource(id, sources, null, preferChina);
      } else {
        result = await downloadModel(id);
      }
      if (!result.success) {
        log.warn(`Download of ${id} did not succeed: ${result.error ?? "no reason given"}`);
        this.set(id, null);
      }
    } catch (error) {
      log.error(`Download failed: ${errorText(error)}`);
      this.set(id, null);
    }
  }
}
