import { useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { authStatus, getSettings, setSettings, type PelzanSettings } from "../../shared/commands";
import { createLogger, errorText } from "../../shared/logger";
import {
  ConfirmDialog,
  dispatchSettingsUpdated,
  Select,
  SettingsGroup,
  SettingsRow,
  Switch,
  useSettingsUpdated,
  useToast,
} from "../components";
import { Subscriptions } from "../listeners";
import {
  AUDIO_HISTORY_CHANGED_EVENT,
  clearAudio,
  formatAudioSize,
  getAudioStatus,
  getRetention,
  HISTORY_UPDATED_EVENT,
  isStricterRetention,
  normaliseRetentionDays,
  previewRetention,
  setAudioEnabled,
  setRetention,
  type HistoryAudioStatus,
  type RetentionDays,
} from "../services/history";
import {
  disableSync,
  enableSync,
  formatLocalDateTime,
  isSyncUnsupported,
  parseSyncStatus,
  readSyncStatus,
  resetKeepingLanguage,
  syncErrorKey,
  syncFailureKind,
  syncMessage,
  syncNowHistory,
  type HistorySyncStatus,
} from "./privacyModel";
import { ViewFrame } from "./ViewFrame";
import "../../styles/settings-system.css";
import "../../styles/privacy.css";

const log = createLogger("PrivacySettings");

export interface PrivacySettingsViewProps {
  onOpenHistory: () => void;
  onOpenAccount: () => void;
}

const NO_AUDIO: HistoryAudioStatus = { enabled: false, count: 0, bytes: 0 };

function audioStatusOf(raw: unknown): HistoryAudioStatus {
  const r = (raw ?? {}) as Record<string, unknown>;
  const count = Number(r.count);
  const bytes = Number(r.bytes);
  return {
    enabled: r.enabled === true,
    count: Number.isFinite(count) && count > 0 ? count : 0,
    bytes: Number.isFinite(bytes) && bytes > 0 ? bytes : 0,
  };
}

type SyncConfirm = "disable" | "switchAccount" | null;

/** The privacy tab of the settings page: what leaves the device and what stays on it. */
export function PrivacySettingsView({ onOpenHistory, onOpenAccount }: PrivacySettingsViewProps) {
  const { t } = useTranslation();
  const { showToast } = useToast();
  const alive = useRef(true);

  const [prefs, setPrefs] = useState<PelzanSettings | null>(null);
  const [loadFailed, setLoadFailed] = useState(false);
  const [account, setAccount] = useState<{ loggedIn?: boolean } | null>(null);
  const [retention, setRetentionShown] = useState<RetentionDays>(null);
  const [retentionBusy, setRetentionBusy] = useState(false);
  const [retentionConfirm, setRetentionConfirm] = useState<{ days: RetentionDays; count: number } | null>(null);
  const [audio, setAudio] = useState<HistoryAudioStatus | null>(null);
  const [audioBusy, setAudioBusy] = useState(false);
  const [audioConfirm, setAudioConfirm] = useState(false);
  const [audioConfirmCount, setAudioConfirmCount] = useState(0);
  const [sync, setSync] = useState<HistorySyncStatus | null>(null);
  const [syncUnsupported, setSyncUnsupported] = useState(false);
  const [syncBusy, setSyncBusy] = useState(false);
  const [syncConfirm, setSyncConfirm] = useState<SyncConfirm>(null);
  const [resetOpen, setResetOpen] = useState(false);
  const [resetting, setResetting] = useState(false);
  const syncBusyRef = useRef(false);

  const errorToast = useCallback(
    (description: string, title = t("common.error")) => showToast({ type: "error", title, description }),
    [showToast, t],
  );

  const loadPrefs = useCallback(async () => {
    setLoadFailed(false);
    try {
      const answer = await getSettings();
      if (alive.current) setPrefs(answer ?? {});
    } catch (error) {
      log.warn(`Failed to read preferences: ${errorText(error)}`);
      if (alive.current) setLoadFailed(true);
    }
  }, []);

  const loadAccount = useCallback(async () => {
    try {
      const status = await authStatus<{ loggedIn?: boolean }>();
      if (alive.current) setAccount(status ?? {});
    } catch (error) {
      log.warn(`Failed to read account status: ${errorText(error)}`);
    }
  }, []);

  const loadAudio = useCallback(async () => {
    try {
      const status = audioStatusOf(await getAudioStatus());
      if (alive.current) setAudio(status);
    } catch (error) {
      log.warn(`Failed to read recordings status: ${errorText(error)}`);
      if (alive.current) setAudio({ ...NO_AUDIO });
    }
  }, []);

  const loadSync = useCallback(async () => {
    try {
      const status = await readSyncStatus();
      if (!alive.current) return;
      setSync(status);
      setSyncUnsupported(false);
    } catch (error) {
      if (!alive.current) return;
      if (isSyncUnsupported(error)) setSyncUnsupported(true);
      else log.warn(`Failed to read history sync status: ${errorText(error)}`);
    }
  }, []);

  useEffect(() => {
    alive.current = true;
    void loadPrefs();
    void loadAccount();
    void loadAudio();
    void loadSync();
    void getRetention().then((days) => {
      if (alive.current) setRetentionShown(days);
    });
    const subscriptions = new Subscriptions(log);
    subscriptions.listen("pelzan-auth-changed", () => {
      void loadAccount();
      void loadSync();
    });
    subscriptions.listen<unknown>("history-sync-status", ({ payload }) => {
      setSync(parseSyncStatus(payload));
      setSyncUnsupported(false);
    });
    // The shell refreshes the history on `history-sync-changed`; its `history-updated` reaches the
    // recordings row below.
    subscriptions.onWindow(AUDIO_HISTORY_CHANGED_EVENT, () => void loadAudio());
    subscriptions.onWindow(HISTORY_UPDATED_EVENT, () => void loadAudio());
    return () => {
      alive.current = false;
      subscriptions.close();
    };
  }, [loadPrefs, loadAccount, loadAudio, loadSync]);

  useSettingsUpdated(() => void loadPrefs());

  const signedOut = account !== null && account.loggedIn !== true;

  // ---- preferences ----

  const setPreference = async (key: string, value: boolean) => {
    const merged = { ...(prefs ?? {}), [key]: value };
    setPrefs(merged);
    try {
      const answer = await setSettings(merged);
      if (alive.current) setPrefs(answer ?? merged);
      dispatchSettingsUpdated();
    } catch (error) {
      errorToast(errorText(error));
    }
  };

  // ---- retention ----

  const applyRetention = async (days: RetentionDays) => {
    setRetentionBusy(true);
    try {
      const result = await setRetention(days);
      if (!alive.current) return;
      setRetentionShown(result.days);
      if (result.removed > 0) {
        showToast({ type: "success", title: t("privacy.retention.removed", { count: result.removed }) });
      }
    } catch (error) {
      errorToast(errorText(error));
    } finally {
      if (alive.current) {
        setRetentionBusy(false);
        setRetentionConfirm(null);
      }
    }
  };

  const chooseRetention = async (id: string) => {
    const days = id === "forever" ? null : normaliseRetentionDays(Number(id));
    if (days === retention) return;
    if (isStricterRetention(retention, days)) {
      let count: number;
      try {
        count = Number(await previewRetention(days)) || 0;
      } catch (error) {
        errorToast(errorText(error));
        return;
      }
      if (!alive.current) return;
      if (count > 0) {
        setRetentionConfirm({ days, count });
        return;
      }
    }
    await applyRetention(days);
  };

  // ---- recordings ----

  const switchAudio = async (enabled: boolean) => {
    setAudioBusy(true);
    try {
      const status = audioStatusOf(await setAudioEnabled(enabled));
      if (alive.current) setAudio(status);
    } catch (error) {
      errorToast(errorText(error));
    } finally {
      if (alive.current) setAudioBusy(false);
    }
  };

  const openAudioConfirm = () => {
    setAudioConfirmCount(audio?.count ?? 0);
    setAudioConfirm(true);
  };

  const confirmClearAudio = async () => {
    setAudioBusy(true);
    try {
      const status = audioStatusOf(await clearAudio());
      if (!alive.current) return;
      setAudio(status);
      setAudioConfirm(false);
      showToast({ type: "success", title: t("privacy.recordings.cleared") });
    } catch (error) {
      errorToast(errorText(error));
    } finally {
      if (alive.current) setAudioBusy(false);
    }
  };

  // ---- history sync ----

  const runSync = async (action: "enable" | "disable" | "syncNow") => {
    if (syncBusyRef.current) return;
    syncBusyRef.current = true;
    setSyncBusy(true);
    try {
      const run = action === "enable" ? enableSync : action === "disable" ? disableSync : syncNowHistory;
      const status = await run();
      if (!alive.current) return;
      setSync(status);
      if (action === "disable") {
        if (status.removalPending) {
          showToast({
            type: "info",
            title: t("privacy.historySync.disabled"),
            description: t("privacy.historySync.removalPending"),
          });
        } else {
          showToast({
            type: "success",
            title: t("privacy.historySync.disabled"),
            description: t("privacy.historySync.removed"),
          });
        }
      }
    } catch (error) {
      log.warn(`History sync ${action} failed: ${errorText(error)}`);
      errorToast(t(syncErrorKey(syncFailureKind(error))));
      void loadSync();
    } finally {
      syncBusyRef.current = false;
      if (alive.current) {
        setSyncBusy(false);
        setSyncConfirm(null);
      }
    }
  };

  // ---- reset ----

  const confirmReset = async () => {
    setResetting(true);
    try {
      await resetKeepingLanguage();
    } catch (error) {
      if (!alive.current) return;
      setResetting(false);
      setResetOpen(false);
      errorToast(errorText(error), t("privacy.reset.failed"));
    }
  };

  // ---- view ----

  if (!prefs) {
    return (
      <ViewFrame view="settings-privacy" title={t("settings.tabs.privacy")}>
        {loadFailed ? (
          <div className="pz-privacy-failed" role="alert">
            <span>{t("common.loadFailed")}</span>
            <button type="button" className="pz-btn pz-btn-secondary" onClick={() => void loadPrefs()}>
              {t("common.retry")}
            </button>
          </div>
        ) : (
          <div className="pz-privacy-skeleton" role="status" aria-label={t("common.loading")}>
            <span />
            <span />
            <span />
          </div>
        )}
      </ViewFrame>
    );
  }

  const retentionOptions = [
    { id: "forever", name: t("privacy.retention.forever") },
    ...[7, 30, 90, 365].map((n) => ({ id: String(n), name: t("privacy.retention.days", { count: n }) })),
  ];

  return (
    <ViewFrame view="settings-privacy" title={t("settings.tabs.privacy")}>
      <div className="pz-system pz-privacy">
        <section className="pz-system-section" aria-label={t("privacy.sharingTitle")}>
          <h2 className="pz-system-section-title">{t("privacy.sharingTitle")}</h2>
          <p className="pz-privacy-summary">{t("pelzan.privacy.summary")}</p>
          {signedOut && (
            <div className="pz-privacy-signin" role="status">
              <span>{t("privacy.signInRequired")}</span>
              <button type="button" className="pz-btn pz-btn-secondary" onClick={onOpenAccount}>
                {t("privacy.signInAction")}
              </button>
            </div>
          )}
          <SettingsGroup>
            <SettingsRow title={t("pelzan.settings.telemetry")} desc={t("pelzan.settings.telemetryDesc")}>
              <Switch
                label={t("pelzan.settings.telemetry")}
                on={prefs.telemetryEnabled === true}
                onChange={(v) => void setPreference("telemetryEnabled", v)}
              />
            </SettingsRow>
            <SettingsRow
              title={t("pelzan.settings.classifyMemory")}
              desc={t("pelzan.settings.classifyMemoryDesc")}
              dimmed={signedOut}
            >
              <Switch
                label={t("pelzan.settings.classifyMemory")}
                on={!signedOut && prefs.classifyMemory === true}
                disabled={signedOut}
                onChange={(v) => void setPreference("classifyMemory", v)}
              />
            </SettingsRow>
            <SettingsRow title={t("pelzan.settings.memorySync")} desc={t("pelzan.settings.memorySyncDesc")} dimmed={signedOut}>
              <Switch
                label={t("pelzan.settings.memorySync")}
                on={!signedOut && prefs.memorySyncEnabled === true}
                disabled={signedOut}
                onChange={(v) => void setPreference("memorySyncEnabled", v)}
              />
            </SettingsRow>
          </SettingsGroup>
        </section>

        <section className="pz-system-section" aria-label={t("privacy.historyTitle")}>
          <h2 className="pz-system-section-title">{t("privacy.historyTitle")}</h2>
          <SettingsGroup>
            <SettingsRow title={t("privacy.historyRetention")} desc={t("privacy.retention.desc")}>
              <div className="pz-privacy-retention">
                <Select
                  size="small"
                  ariaLabel={t("privacy.historyRetention")}
                  value={retention === null ? "forever" : String(retention)}
                  options={retentionOptions}
                  disabled={retentionBusy}
                  onChange={(id) => void chooseRetention(id)}
                />
              </div>
              <button type="button" className="pz-btn pz-btn-secondary" onClick={onOpenHistory}>
                {t("privacy.openHistory")}
              </button>
            </SettingsRow>
            <SettingsRow title={t("privacy.recordings.title")} desc={t("privacy.recordings.desc")}>
              <Switch
                label={t("privacy.recordings.title")}
                on={audio?.enabled === true}
                disabled={audio === null || audioBusy}
                onChange={(v) => void switchAudio(v)}
              />
            </SettingsRow>
            {audio !== null && audio.count > 0 && (
              <SettingsRow
                title={t("privacy.recordings.stored", { count: audio.count })}
                desc={t("privacy.recordings.storedDesc", { size: formatAudioSize(audio.bytes) })}
              >
                <button type="button" className="pz-btn pz-btn-danger" disabled={audioBusy} onClick={openAudioConfirm}>
                  {t("privacy.recordings.clear")}
                </button>
              </SettingsRow>
            )}
            {sync !== null && !syncUnsupported && (
              <SyncRow
                status={sync}
                busy={syncBusy}
                onEnable={() => void runSync("enable")}
                onAskDisable={() => setSyncConfirm("disable")}
                onSyncNow={() => void runSync("syncNow")}
                onAskSwitch={() => setSyncConfirm("switchAccount")}
              />
            )}
          </SettingsGroup>
        </section>

        <section className="pz-system-section" aria-label={t("privacy.reset.title")}>
          <h2 className="pz-system-section-title">{t("privacy.reset.title")}</h2>
          <SettingsGroup>
            <SettingsRow title={t("privacy.reset.rowTitle")} desc={t("privacy.reset.desc")}>
              <button type="button" className="pz-btn pz-btn-danger" onClick={() => setResetOpen(true)}>
                {t("privacy.reset.button")}
              </button>
            </SettingsRow>
          </SettingsGroup>
        </section>
      </div>

      <ConfirmDialog
        isOpen={retentionConfirm !== null}
        title={t("privacy.retention.confirmTitle", { count: retentionConfirm?.days ?? 0 })}
        message={t("privacy.retention.confirmBody", { count: retentionConfirm?.count ?? 0 })}
        confirmText={t("privacy.retention.confirm", { count: retentionConfirm?.count ?? 0 })}
        variant="danger"
        busy={retentionBusy}
        onConfirm={() => retentionConfirm && void applyRetention(retentionConfirm.days)}
        onCancel={() => setRetentionConfirm(null)}
      />
      <ConfirmDialog
        isOpen={audioConfirm}
        title={t("privacy.recordings.clear")}
        message={t("historyAudio.deleteBody")}
        confirmText={t("privacy.recordings.clearConfirm", { count: audioConfirmCount })}
        variant="danger"
        busy={audioBusy}
        onConfirm={() => void confirmClearAudio()}
        onCancel={() => setAudioConfirm(false)}
      />
      <ConfirmDialog
        isOpen={syncConfirm === "disable"}
        title={t("privacy.historySync.disableTitle")}
        message={t("privacy.historySync.disableBody")}
        detail={t("privacy.historySync.disableKeeps")}
        confirmText={t("privacy.historySync.disableConfirm")}
        variant="danger"
        busy={syncBusy}
        onConfirm={() => void runSync("disable")}
        onCancel={() => setSyncConfirm(null)}
      />
      <ConfirmDialog
        isOpen={syncConfirm === "switchAccount"}
        title={t("privacy.historySync.switchTitle")}
        message={t("privacy.historySync.switchBody")}
        confirmText={t("privacy.historySync.switchConfirm")}
        busy={syncBusy}
        onConfirm={() => void runSync("enable")}
        onCancel={() => setSyncConfirm(null)}
      />
      <ConfirmDialog
        isOpen={resetOpen}
        title={t("privacy.reset.confirmTitle")}
        message={t("privacy.reset.confirmBody")}
        detail={t("privacy.reset.keeps")}
        confirmText={resetting ? t("privacy.reset.working") : t("privacy.reset.confirm")}
        variant="danger"
        busy={resetting}
        onConfirm={() => void confirmReset()}
        onCancel={() => setResetOpen(false)}
      />
    </ViewFrame>
  );
}

interface SyncRowProps {
  status: HistorySyncStatus;
  busy: boolean;
  onEnable: () => void;
  onAskDisable: () => void;
  onSyncNow: () => void;
  onAskSwitch: () => void;
}

function SyncRow({ status, busy, onEnable, onAskDisable, onSyncNow, onAskSwitch }: SyncRowProps) {
  const { t } = useTranslation();
  const on = status.state !== "off";
  const message = syncMessage(status, formatLocalDateTime);
  const text = message ? t(message.key, message.options) : null;
  const lines: { key: string; text: string; action?: { label: string; run: () => void } }[] = [];
  if (!on && !status.signedIn && !status.removalPending) {
    lines.push({ key: "signin", text: t("privacy.historySync.needSignIn") });
  }
  if (on && (text !== null || status.state === "otherAccount" || status.state === "active")) {
    const action =
      status.state === "active"
        ? { label: t("privacy.historySync.syncNow"), run: onSyncNow }
        : status.state === "otherAccount"
          ? { label: t("privacy.historySync.useThisAccount"), run: onAskSwitch }
          : undefined;
    lines.push({ key: "message", text: text ?? "", action });
  } else if (!on && text !== null) {
    lines.push({ key: "message", text });
  }
  if (status.removalPending) {
    if (status.removalNeedsOtherAccount) {
      lines.push({ key: "removal", text: t("privacy.historySync.removalOtherAccount") });
    } else {
      lines.push({
        key: "removal",
        text: t("privacy.historySync.removalPending"),
        action: { label: t("common.retry"), run: onSyncNow },
      });
    }
  }
  return (
    <SettingsRow
      title={t("privacy.historySync.title")}
      desc={t("privacy.historySync.desc")}
      extra={
        lines.length > 0 ? (
          <div className="pz-privacy-sync-lines" data-testid="history-sync-lines">
            {lines.map((line) => (
              <div key={line.key} className="pz-privacy-sync-line" data-line={line.key}>
                {line.text && <span>{line.text}</span>}
                {line.action && (
                  <button type="button" className="pz-btn pz-btn-secondary" disabled={busy} onClick={line.action.run}>
                    {line.action.label}
                  </button>
                )}
              </div>
            ))}
          </div>
        ) : undefined
      }
    >
      <Switch
        label={t("privacy.historySync.title")}
        on={on}
        disabled={busy || (!on && !status.signedIn)}
        onChange={(next) => (next ? onEnable() : onAskDisable())}
      />
    </SettingsRow>
  );
}
