/**
 * The main window's shell: loads the configuration and the history and then tells the native
 * start-up it may preload (`app-ready`), lays out the title bar, the sidebar and the stage, switches
 * pages and settings tabs, hosts the dictation controller and the model downloads for the whole
 * life of the page, keeps the tray labels in the interface language, checks for updates in the
 * background, and shows the dialogs and recovery drafts that dictations and downloads raise.
 *
 * The page lives until the process ends: closing the window only hides it, so its state (drafts,
 * page, tab) survives hide and show.
 */
import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { invoke } from "../../bridge/core";
import { emit } from "../../bridge/event";
import { onLanguageChanged } from "../../i18n";
import { authStatus } from "../../shared/commands";
import { createLogger, errorText } from "../../shared/logger";
import { SegmentedControl, useToast, type ToastInput } from "../components";
import { DictationContext } from "../dictation/context";
import { DictationController, type DictationHost, type MemoryDialogInfo, type RecoveryDraft } from "../dictation/controller";
import { HoldWiring } from "../dictation/holdWiring";
import {
  DOWNLOADED_BUILT_IN_MODEL_KEY,
  ModelDownloads,
  type BuiltInOffer,
  type FailedDownload,
} from "../downloads/modelDownloads";
import { Subscriptions } from "../listeners";
import { loadConfig, loadConfigWithNotice, saveConfig, type LoadedConfig } from "../services/config";
import { desktopSession, pasteEverywhere, sessionNoticeLines, setDesktopSession, triggerEverywhere } from "../desktopSession";
import {
  clearHistory,
  deleteHistoryRecord,
  HISTORY_UPDATED_EVENT,
  invalidateHistoryCache,
  loadHistory,
  loadHistoryOrFail,
  type HistoryRecord,
} from "../services/history";
import type { VersionInfo } from "../services/updater";
import { relabelTrayMenu } from "../tray";
import {
  AboutView,
  AccountView,
  ConnectorsView,
  DigitalTwinView,
  HistoryView,
  HomeView,
  MemoryLibraryView,
  PrivacySettingsView,
  SkillsView,
  SystemSettingsView,
  UpdateDialog,
  VocabularyView,
} from "../views";
import {
  EXPERIMENTAL_PANELS_CHANGED_EVENT,
  navigationTarget,
  readExperimentalPanels,
  readSidebarCollapsed,
  SETTINGS_TABS,
  tabDirection,
  writeSidebarCollapsed,
  type PageId,
  type SettingsTab,
} from "./pages";
import { checkMicrophonePermission } from "./permissionCheck";
import { PermissionPrompt } from "./PermissionPrompt";
import { RecoveryDrafts } from "./RecoveryDrafts";
import { DownloadFailedDialog, MemoryDialog, ModelNotDownloadedDialog, type ModelMissing } from "./ShellDialogs";
import { Brand, Sidebar, useNarrowWindow, type AccountStatus } from "./Sidebar";
import { TitleBar } from "./TitleBar";
import { BackgroundUpdateCheck, CHECK_INTERVAL_MS, FIRST_CHECK_DELAY_MS } from "./updateCheck";

const log = createLogger("pelzan");

export const SIGNATURE_CHECK_DELAY_MS = 2000;

/**
 * The payload of a stored-data notice (`history-db-set-aside`, `history-db-unusable`,
 * `data-folder-full`, `data-folder-unusable`): the file or folder, where a damaged file was kept,
 * and why.
 */
export function storageNotice(payload: unknown): { path: string; keptAs: string; error: string } {
  const p = (payload ?? {}) as Record<string, unknown>;
  const text = (v: unknown) => (typeof v === "string" ? v : "");
  return { path: text(p.path), keptAs: text(p.keptAs), error: text(p.error) };
}

/** What a folder of the data that cannot be used keeps from working (`data-folder-unusable`'s `what`). */
export const UNUSABLE_FOLDER_KINDS = [
  "userData",
  "appData",
  "tmp",
  "models",
  "crashReports",
  "logs",
  "recorder",
  "recorderAudio",
  "webView",
  "autostart",
  "urlScheme",
  "other",
] as const;
export type UnusableFolderKind = (typeof UNUSABLE_FOLDER_KINDS)[number];

export function unusableFolderKind(payload: unknown): UnusableFolderKind {
  const what = ((payload ?? {}) as Record<string, unknown>).what;
  return (UNUSABLE_FOLDER_KINDS as readonly unknown[]).includes(what) ? (what as UnusableFolderKind) : "other";
}

export function Shell() {
  const { t, i18n } = useTranslation();
  const { showToast } = useToast();

  const [page, setPage] = useState<PageId>("home");
  const [tab, setTab] = useState<{ id: SettingsTab; direction: 1 | -1 }>({ id: "system", direction: 1 });
  const [config, setConfigState] = useState<LoadedConfig | null>(null);
  const [loading, setLoading] = useState(true);
  const [records, setRecords] = useState<HistoryRecord[]>([]);
  const [account, setAccount] = useState<AccountStatus | null>(null);
  const [experimental, setExperimental] = useState(readExperimentalPanels);
  const [collapsed, setCollapsed] = useState(readSidebarCollapsed);
  // A narrow window shows the sidebar as a rail whose menu unfolds over the page; the user's choice
  // for a wide window is kept as it is.
  const narrow = useNarrowWindow();
  const [menuOpen, setMenuOpen] = useState(false);
  const menu = narrow && menuOpen;
  const [update, setUpdate] = useState<{ info: VersionInfo | null; shown: boolean }>({ info: null, shown: false });
  const [updateDialogOpen, setUpdateDialogOpen] = useState(false);
  const [drafts, setDrafts] = useState<RecoveryDraft[]>([]);
  const [missingModel, setMissingModel] = useState<ModelMissing | null>(null);
  const [memoryInfo, setMemoryInfo] = useState<MemoryDialogInfo | null>(null);
  const [failedDownload, setFailedDownload] = useState<FailedDownload | null>(null);
  const [permission, setPermission] = useState<{ open: boolean; initialDenied: boolean }>({ open: false, initialDenied: false });
  const [controller, setController] = useState<DictationController | null>(null);

  const configRef = useRef<LoadedConfig | null>(null);
  const pageRef = useRef(page);
  pageRef.current = page;
  const toastRef = useRef(showToast);
  toastRef.current = showToast;
  const controllerRef = useRef<DictationController | null>(null);
  const historyReloads = useRef(0);
  const builtInEnsured = useRef(false);
  const permissionChecked = useRef(false);
  const resetNotice = useRef<"none" | "due" | "shown">("none");
  const contentRef = useRef<HTMLDivElement>(null);

  const applyConfig = useCallback((next: LoadedConfig) => {
    configRef.current = next;
    setConfigState(next);
  }, []);

  const toast = useCallback((input: ToastInput) => void toastRef.current(input), []);
  const translate = useCallback((key: string, options?: Record<string, unknown>) => i18n.t(key, options) as string, [i18n]);

  const downloads = useMemo(
    () =>
      new ModelDownloads({
        config: () => configRef.current,
        replaceConfig: applyConfig,
        reloadConfig: async () => {
          applyConfig(await loadConfig());
          controllerRef.current?.configLoaded();
        },
        toast,
        t: translate,
        openFailed: setFailedDownload,
      }),
    [applyConfig, toast, translate],
  );
  const downloadStates = useSyncExternalStore(downloads.subscribe, downloads.snapshot);
  const builtInMissing = useSyncExternalStore(downloads.subscribe, downloads.builtInMissing);

  /**
   * A hold found the active model missing: offer what can bring a model (the built-in model's
   * download), or tell that a reinstall brings the shipped one back when nothing can be fetched.
   */
  const openModelMissing = useCallback(
    async (name: string) => {
      let offer: BuiltInOffer;
      try {
        offer = await downloads.builtInOffer();
      } catch (error) {
        log.warn(`Built-in model check failed: ${errorText(error)}`);
        offer = { kind: "download", name: DOWNLOADED_BUILT_IN_MODEL_KEY };
      }
      if (offer.kind === "downloading") {
        toast({ type: "info", title: translate("toast.modelDownloading", { name: offer.name }) });
      } else if (offer.kind === "reinstall") {
        log.warn(`[ASR] model missing, told: ${translate("download.builtInMissing")}`);
        setMissingModel({ kind: "reinstall", architecture: offer.architecture });
      } else {
        const shown = name.trim() !== "" ? name : offer.name;
        log.info(`[ASR] model missing, told: ${translate("dialog.modelNotDownloadedDesc", { name: shown })}`);
        setMissingModel({ kind: "download", name: shown });
      }
    },
    [downloads, toast, translate],
  );

  const runPermissionCheck = useCallback(() => {
    permissionChecked.current = true;
    void checkMicrophonePermission((initialDenied) => setPermission({ open: true, initialDenied }));
  }, []);

  /** What follows every load of the configuration. */
  const configLoaded = useCallback(
    (next: LoadedConfig) => {
      applyConfig(next);
      controllerRef.current?.configLoaded();
      if (!builtInEnsured.current) {
        builtInEnsured.current = true;
        void downloads.ensureBuiltInModel({ keepUsableActive: true }).then(() => {
          const missing = downloads.builtInMissing();
          if (!missing) return;
          // The home page tells it for as long as it lasts; a first run's flow covers the home
          // page, so there it is told once as a notice.
          if (configRef.current?.tutorialCompleted === true) return;
          const text = translate("download.builtInMissing");
          log.warn(`[ASR] the shipped model is missing, told: ${text}`);
          toast({
            type: "error",
            title: translate("download.builtInMissingTitle"),
            description: text,
            durationMs: 15000,
          });
        });
      }
      if (next.tutorialCompleted === true && !permissionChecked.current) runPermissionCheck();
      if (resetNotice.current === "due") {
        resetNotice.current = "shown";
        toast({ type: "info", title: translate("settings.configResetNotice") });
      }
    },
    [applyConfig, downloads, runPermissionCheck, toast, translate],
  );

  const reloadHistory = useCallback(async () => {
    const number = ++historyReloads.current;
    const list = await loadHistory();
    if (number === historyReloads.current) setRecords(list);
  }, []);

  const refreshAccount = useCallback(async () => {
    try {
      setAccount(await authStatus<AccountStatus>());
    } catch (error) {
      log.warn(`Account status failed: ${errorText(error)}`);
    }
  }, []);

  // The dictation controller and the hold gesture live as long as the page.
  useEffect(() => {
    const host: DictationHost = {
      config: () => configRef.current,
      isDownloading: (key) => downloads.isDownloading(key),
      toast,
      t: translate,
      language: () => i18n.language,
      openModelMissing: (name) => void openModelMissing(name),
      openMemoryDialog: (info) => setMemoryInfo(info),
      addRecoveryDraft: (draft) => setDrafts((list) => [...list.filter((d) => d.id !== draft.id), draft]),
      ensureBuiltInModel: (announce) => void downloads.ensureBuiltInModel({ announce }),
      onHistoryRecord: (record) => setRecords((list) => [record, ...list]),
    };
    const dictation = new DictationController(host);
    dictation.mount();
    const hold = new HoldWiring(dictation);
    hold.mount();
    controllerRef.current = dictation;
    setController(dictation);
    if (configRef.current) dictation.configLoaded();
    return () => {
      hold.dispose();
      dictation.dispose();
      if (controllerRef.current === dictation) controllerRef.current = null;
    };
  }, [downloads, i18n, openModelMissing, toast, translate]);

  useEffect(() => downloads.attach(), [downloads]);

  useEffect(() => {
    controllerRef.current?.configChanged();
  }, [config]);

  // Start-up: configuration and history together, then app-ready.
  useEffect(() => {
    let live = true;
    void (async () => {
      const [loadedConfig, loadedHistory] = await Promise.allSettled([loadConfigWithNotice(), loadHistoryOrFail()]);
      if (!live) return;
      if (loadedConfig.status === "fulfilled") {
        if (!loadedConfig.value.versionMatches) resetNotice.current = "due";
        configLoaded(loadedConfig.value.config);
      } else {
        log.error(`Failed to load config: ${errorText(loadedConfig.reason)}`);
      }
      if (loadedHistory.status === "fulfilled") setRecords(loadedHistory.value);
      setLoading(false);
      if (loadedConfig.status === "fulfilled" && loadedHistory.status === "fulfilled") {
        emit("app-ready").then(
          () => log.info("[启动] 已发送 app-ready 事件，后端开始预加载模型"),
          (error) => log.error(`app-ready not sent: ${errorText(error)}`),
        );
      }
    })();
    return () => {
      live = false;
    };
  }, [configLoaded]);

  // Tray labels in the interface language.
  useEffect(() => {
    void relabelTrayMenu();
    return onLanguageChanged(() => void relabelTrayMenu());
  }, []);

  // The signature check, logged only.
  useEffect(() => {
    const timer = setTimeout(() => {
      invoke("check_signature_changed").then(
        (answer) => log.info(`Signature check: ${JSON.stringify(answer)}`),
        (error) => log.warn(`Signature check failed: ${errorText(error)}`),
      );
    }, SIGNATURE_CHECK_DELAY_MS);
    return () => clearTimeout(timer);
  }, []);

  // Background update checks.
  useEffect(() => {
    const checker = new BackgroundUpdateCheck({
      now: () => performance.now(),
      loadConfig,
      language: () => i18n.language,
      t: translate,
      onFound: (info) => setUpdate({ info, shown: true }),
      onNone: () => setUpdate((u) => ({ ...u, shown: false })),
    });
    const first = setTimeout(() => void checker.run(true), FIRST_CHECK_DELAY_MS);
    const every = setInterval(() => void checker.run(true), CHECK_INTERVAL_MS);
    const unforced = () => void checker.run(false);
    const onVisibility = () => {
      if (document.visibilityState === "visible") unforced();
    };
    window.addEventListener("focus", unforced);
    document.addEventListener("visibilitychange", onVisibility);
    return () => {
      clearTimeout(first);
      clearInterval(every);
      window.removeEventListener("focus", unforced);
      document.removeEventListener("visibilitychange", onVisibility);
    };
  }, [i18n, translate]);

  // Native and page events.
  useEffect(() => {
    const subscriptions = new Subscriptions(log);
    void refreshAccount();
    subscriptions.listen<unknown>("navigate-to", ({ payload }) => {
      const target = navigationTarget(payload);
      if (!target) return;
      setPage(target.page);
      setMenuOpen(false);
      if (target.tab) setTab((old) => ({ id: target.tab!, direction: tabDirection(old.id, target.tab!) }));
    });
    subscriptions.listen("pelzan-auth-changed", () => {
      void refreshAccount();
      setRecords([]);
      invalidateHistoryCache();
      void reloadHistory();
    });
    subscriptions.listen("history-sync-changed", () => {
      invalidateHistoryCache();
      window.dispatchEvent(new Event(HISTORY_UPDATED_EVENT));
      void reloadHistory();
    });
    // A damaged history file was moved aside at the native side; said once, when it happens or
    // when this page says it is ready.
    subscriptions.listen<unknown>("history-db-set-aside", ({ payload }) => {
      const notice = storageNotice(payload);
      log.warn(`[History] ${notice.path} could not be used (${notice.error}); it was kept as ${notice.keptAs}`);
      toast({
        type: "error",
        title: translate("settings.historySetAsideTitle"),
        description: translate("settings.historySetAsideNotice", { keptAs: notice.keptAs }),
        durationMs: 15000,
      });
      invalidateHistoryCache();
      void reloadHistory();
    });
    // A history file that cannot be opened at all, and a data folder with no room: the native
    // side says each once per run, as soon as this page listens.
    subscriptions.listen<unknown>("history-db-unusable", ({ payload }) => {
      const notice = storageNotice(payload);
      log.warn(`[History] ${notice.path} cannot be opened (${notice.error}); dictations are not recorded`);
      toast({
        type: "error",
        title: translate("settings.historyUnusableTitle"),
        description: translate("settings.historyUnusableNotice", { path: notice.path }),
        durationMs: 15000,
      });
    });
    // A Wayland session: what works on this desktop, told once per run (the native side marks the
    // first record as the notice); a page that loads again keeps the facts for the shortcut step.
    subscriptions.listen<unknown>("desktop-session", ({ payload }) => {
      const session = desktopSession(payload);
      if (!session) return;
      setDesktopSession(session);
      if (!session.notice) return;
      log.info(`[Platform] Wayland session (${session.desktop || "unknown desktop"}): trigger ${session.trigger}, paste ${session.paste}`);
      toast({
        type: triggerEverywhere(session) && pasteEverywhere(session) ? "info" : "warning",
        title: session.desktop
          ? translate("desktopSession.titleNamed", { desktop: session.desktop })
          : translate("desktopSession.title"),
        description: sessionNoticeLines(session)
          .map((line) => translate(line.key, line.values))
          .join(" "),
        durationMs: 20000,
      });
    });
    // A folder of the data that cannot be used: named once per run, with what does not work.
    subscriptions.listen<unknown>("data-folder-unusable", ({ payload }) => {
      const notice = storageNotice(payload);
      const kind = unusableFolderKind(payload);
      log.warn(`[Storage] ${notice.path} cannot be used (${notice.error}); ${kind} does not work until it is fixed`);
      toast({
        type: "error",
        title: translate("settings.dataFolderUnusableTitle"),
        description: translate("settings.dataFolderUnusableNotice", {
          path: notice.path,
          what: translate(`settings.dataFolderUnusableWhat.${kind}`),
        }),
        durationMs: 20000,
      });
    });
    // The floating panel's page died again and again and is left until the next dictation.
    subscriptions.listen<unknown>("page-left", () => {
      log.warn("[Window] the floating panel's page ended again and again; it is loaded again at the next dictation");
      toast({
        type: "error",
        title: translate("settings.panelLeftTitle"),
        description: translate("settings.panelLeftNotice"),
        durationMs: 20000,
      });
    });
    // The floating panel's page engine was not loaded from its folder, which failed its check:
    // the panel works, and its memory grows over a long run. Told once per run, with the folder
    // to mend.
    subscriptions.listen<unknown>("page-engine-refused", ({ payload }) => {
      const notice = storageNotice(payload);
      log.warn(`[Window] the floating panel's page engine was not loaded from ${notice.path} (${notice.error}); its memory grows over a long run`);
      toast({
        type: "warning",
        title: translate("settings.pageEngineRefusedTitle"),
        description: translate("settings.pageEngineRefusedNotice", { path: notice.path }),
        durationMs: 30000,
      });
    });
    subscriptions.listen<unknown>("data-folder-full", ({ payload }) => {
      const notice = storageNotice(payload);
      log.warn(`[Storage] ${notice.path} is full (${notice.error}); changes cannot be saved until there is room`);
      toast({
        type: "error",
        title: translate("settings.dataFolderFullTitle"),
        description: translate("settings.dataFolderFullNotice", { path: notice.path }),
        durationMs: 15000,
      });
    });
    subscriptions.listen("pelzan-config-updated", () => {
      loadConfig().then(
        (next) => {
          applyConfig(next);
          controllerRef.current?.configLoaded();
        },
        (error) => log.error(`[pelzan] config reload failed: ${errorText(error)}`),
      );
    });
    subscriptions.onWindow("focus", () => void refreshAccount());
    subscriptions.onWindow(EXPERIMENTAL_PANELS_CHANGED_EVENT, () => {
      const on = readExperimentalPanels();
      setExperimental(on);
      if (!on && pageRef.current === "library") setPage("home");
    });
    return () => subscriptions.close();
  }, [applyConfig, refreshAccount, reloadHistory, toast, translate]);

  // Showing settings or changing its tab starts the content at the top.
  useEffect(() => {
    if (page === "settings" && contentRef.current) contentRef.current.scrollTop = 0;
  }, [page, tab.id]);

  // A window widened past narrow forgets its unfolded menu.
  useEffect(() => {
    if (!narrow) setMenuOpen(false);
  }, [narrow]);

  const selectPage = (next: PageId) => {
    setPage(next);
    setMenuOpen(false);
  };

  const toggleCollapsed = () => {
    if (narrow) {
      setMenuOpen((open) => !open);
      return;
    }
    setCollapsed((old) => {
      writeSidebarCollapsed(!old);
      return !old;
    });
  };

  const saveWholeConfig = useCallback(
    (next: LoadedConfig) => {
      applyConfig(next);
      saveConfig(next).catch((error) => log.error(`Failed to save config: ${errorText(error)}`));
    },
    [applyConfig],
  );

  const openSettings = (tabId: SettingsTab) => {
    setPage("settings");
    setTab((old) => ({ id: tabId, direction: tabDirection(old.id, tabId) }));
  };

  const ensureBuiltInAnnounced = () => void downloads.ensureBuiltInModel({ announce: true });

  if (loading) {
    return (
      <div className="pz-shell" data-state="loading">
        <TitleBar />
        <div className="pz-shell-body">
          <nav className="pz-sidebar" data-collapsed={narrow ? "true" : undefined} aria-label={t("nav.sidebar")}>
            <Brand markOnly={narrow} />
          </nav>
          <main className="pz-stage" data-loading="true">
            <div className="pz-loading" role="status">
              <span className="pz-spinner" aria-hidden="true" />
              <span>{t("app.loading")}</span>
            </div>
          </main>
        </div>
      </div>
    );
  }

  const homeView = (
    <HomeView
      scenes={config?.scenes ?? []}
      globalModelConfig={config?.globalModelConfig}
      downloadStates={downloadStates}
      builtInMissing={builtInMissing}
      tutorialCompleted={config?.tutorialCompleted === true}
      onNavigateToSettings={() => openSettings("system")}
      onEnsureAsrModel={ensureBuiltInAnnounced}
      onTutorialComplete={() => {
        const current = configRef.current;
        if (current) saveWholeConfig({ ...current, tutorialCompleted: true });
        runPermissionCheck();
      }}
      onGlobalModelConfigChange={(globalModelConfig) => {
        const current = configRef.current;
        if (current) saveWholeConfig({ ...current, globalModelConfig });
      }}
    />
  );

  let pageView: ReactNode = null;
  switch (page) {
    case "digital-twin":
      pageView = <DigitalTwinView onNavigateToVocab={() => setPage("dictionary")} />;
      break;
    case "dictionary":
      pageView = config ? <VocabularyView config={config} onSave={saveWholeConfig} /> : null;
      break;
    case "memory":
      pageView = (
        <HistoryView
          records={records}
          onClear={async () => {
            await clearHistory();
            setRecords([]);
          }}
          onDelete={async (id) => {
            await deleteHistoryRecord(id);
            setRecords((list) => list.filter((r) => r.id !== id));
          }}
          onDictionaryUpdated={(userDictionary) => {
            const current = configRef.current;
            if (current) applyConfig({ ...current, userDictionary });
          }}
        />
      );
      break;
    case "skills":
      pageView = <SkillsView />;
      break;
    case "library":
      pageView = experimental ? <MemoryLibraryView active /> : null;
      break;
    case "account":
      pageView = (
        <AccountView active onStatus={(status) => setAccount(status as AccountStatus)} onOpenSettings={() => openSettings("privacy")} />
      );
      break;
    case "settings":
      pageView = (
        <SettingsPage
          tab={tab.id}
          direction={tab.direction}
          onTab={(id) => setTab((old) => ({ id, direction: tabDirection(old.id, id) }))}
        >
          {tab.id === "system" && (config ? <SystemSettingsView config={config} onSave={saveWholeConfig} /> : null)}
          {tab.id === "connectors" && <ConnectorsView embedded />}
          {tab.id === "privacy" && (
            <PrivacySettingsView onOpenHistory={() => setPage("memory")} onOpenAccount={() => setPage("account")} />
          )}
          {tab.id === "about" && <AboutView onUpdateAvailable={(info) => setUpdate({ info, shown: true })} />}
        </SettingsPage>
      );
      break;
  }

  return (
    <DictationContext.Provider value={controller}>
      <div className="pz-shell" data-state="ready">
        <TitleBar />
        <div className="pz-shell-body">
          <Sidebar
            page={page}
            collapsed={narrow ? !menu : collapsed}
            overlay={menu}
            experimental={experimental}
            account={account}
            updateVersion={update.shown && update.info ? update.info.version : null}
            onSelect={selectPage}
            onToggleCollapsed={toggleCollapsed}
            onOpenUpdate={() => {
              setMenuOpen(false);
              setUpdateDialogOpen(true);
            }}
            onDismiss={() => setMenuOpen(false)}
          />
          {menu && <div className="pz-sidebar-scrim" aria-hidden="true" onClick={() => setMenuOpen(false)} />}
          <main className="pz-stage" data-page={page} data-decorated={page !== "home" ? "true" : undefined}>
            <div className="pz-content" ref={contentRef}>
              <RecoveryDrafts
                drafts={drafts}
                onEdit={(id, text) => setDrafts((list) => list.map((d) => (d.id === id ? { ...d, text } : d)))}
                onDismiss={(id) => setDrafts((list) => list.filter((d) => d.id !== id))}
              />
              <div className="pz-page" data-page="home" hidden={page !== "home"}>
                {homeView}
              </div>
              {page !== "home" && (
                <div key={page} className="pz-page pz-page-enter" data-page={page}>
                  {pageView}
                </div>
              )}
            </div>
          </main>
        </div>
        <ModelNotDownloadedDialog
          missing={missingModel}
          onCancel={() => setMissingModel(null)}
          onDownload={() => {
            setMissingModel(null);
            ensureBuiltInAnnounced();
          }}
        />
        <MemoryDialog info={memoryInfo} onClose={() => setMemoryInfo(null)} />
        <DownloadFailedDialog
          failure={failedDownload}
          onLater={() => setFailedDownload(null)}
          onRetry={() => {
            ensureBuiltInAnnounced();
            setFailedDownload(null);
          }}
        />
        <UpdateDialog isOpen={updateDialogOpen} onClose={() => setUpdateDialogOpen(false)} versionInfo={update.info} />
        <PermissionPrompt
          isOpen={permission.open}
          initialDenied={permission.initialDenied}
          onClose={() => setPermission((p) => ({ ...p, open: false }))}
          onGranted={() => {
            log.info("Permission granted via modal");
            setPermission((p) => ({ ...p, open: false }));
          }}
        />
      </div>
    </DictationContext.Provider>
  );
}

function SettingsPage({
  tab,
  direction,
  onTab,
  children,
}: {
  tab: SettingsTab;
  direction: 1 | -1;
  onTab: (tab: SettingsTab) => void;
  children?: ReactNode;
}) {
  const { t } = useTranslation();
  const current = SETTINGS_TABS.find((s) => s.id === tab) ?? SETTINGS_TABS[0];
  // The tables hold no subtitle text for this page; without one, none is shown.
  const subtitle = t("nav.settingsSubtitle", { defaultValue: "" });
  return (
    <section className="pz-settings" aria-label={t("nav.settings")}>
      <header className="pz-view-header">
        <h1 className="pz-view-title">{t("nav.settings")}</h1>
        {subtitle !== "" && <p className="pz-view-subtitle">{subtitle}</p>}
      </header>
      <SegmentedControl
        role="tablist"
        ariaLabel={t("nav.settings")}
        value={tab}
        options={SETTINGS_TABS.map((s) => ({ id: s.id, label: t(s.labelKey) }))}
        onChange={(id) => onTab(id as SettingsTab)}
      />
      <div key={tab} className="pz-settings-panel" role="tabpanel" aria-label={t(current.labelKey)} data-direction={direction}>
        {children}
      </div>
    </section>
  );
}
