/**
 * The account page: sign in to the cloud account (the full sign-in form while nobody is signed
 * in), see the signed-in account, refresh and sign out, share an invitation, and switch on and run
 * the memory sync. Every account status shown is handed to the shell through `onStatus`.
 */
import { useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { ChevronDown, RefreshCw } from "lucide-react";
import { authStatus, getSettings, logout, me, setSettings, syncNow } from "../../shared/commands";
import { createLogger, errorText } from "../../shared/logger";
import { usePresenceState } from "../../shared/viewAids";
import { dispatchSettingsUpdated, Switch, useSettingsUpdated, useToast } from "../components";
import { Subscriptions } from "../listeners";
import { accountEmail, type AccountStatus } from "../shell/Sidebar";
import { InvitationCard } from "./InvitationCard";
import { SignInForm } from "./SignInForm";
import { ViewFrame } from "./ViewFrame";
import "../../styles/account.css";
import { formatDateTime } from "../../i18n/format";

const log = createLogger("Account");

/** While signed in and the page is visible, the account is fetched again this often. */
export const ACCOUNT_REFRESH_MS = 60_000;
/** How long the invitation section stays mounted while it closes. */
export const INVITE_CLOSE_MS = 240;

export interface AccountViewProps {
  active: boolean;
  /** Receives every change of the account status. */
  onStatus: (status: unknown) => void;
  /** Opens the settings page on its privacy tab. */
  onOpenSettings: () => void;
}

interface SyncResult {
  pushed?: unknown;
  pulled?: unknown;
  skippedReason?: unknown;
}

const count = (value: unknown) => (typeof value === "number" && Number.isFinite(value) ? value : 0);

export function AccountView({ active, onStatus }: AccountViewProps) {
  const { t, i18n } = useTranslation();
  const { showToast } = useToast();
  const [status, setStatus] = useState<AccountStatus | null>(null);
  const [error, setError] = useState("");
  const [refreshing, setRefreshing] = useState(false);
  const [updatedAt, setUpdatedAt] = useState<number | null>(null);
  const [inviteOpen, setInviteOpen] = useState(false);
  const [syncOn, setSyncOn] = useState(false);
  const [syncing, setSyncing] = useState(false);
  const invite = usePresenceState(inviteOpen, INVITE_CLOSE_MS);
  const alive = useRef(true);
  const refreshRun = useRef(0);
  const report = useRef(onStatus);
  report.current = onStatus;
  const statusRef = useRef(status);
  statusRef.current = status;

  const show = useCallback((next: AccountStatus) => {
    setStatus(next);
    report.current(next);
  }, []);

  const readSyncSwitch = useCallback(async () => {
    try {
      const prefs = await getSettings();
      if (alive.current) setSyncOn(prefs?.memorySyncEnabled === true);
    } catch (failure) {
      log.warn(`read preferences failed: ${errorText(failure)}`);
    }
  }, []);

  const refresh = useCallback(async () => {
    const run = ++refreshRun.current;
    const latest = () => alive.current && run === refreshRun.current;
    setRefreshing(true);
    try {
      const answer = ((await authStatus<AccountStatus>()) ?? {}) as AccountStatus;
      if (!latest()) return;
      show(answer);
      if (answer.loggedIn === true) {
        // The account record answers the same status with `me` filled in; what it leaves out stays.
        const fetched = { ...answer, ...(((await me<AccountStatus>()) ?? {}) as AccountStatus) };
        if (!latest()) return;
        show(fetched);
        setUpdatedAt(Date.now());
      }
      setError("");
    } catch (failure) {
      if (latest()) setError(errorText(failure));
    } finally {
      if (latest()) setRefreshing(false);
    }
    void readSyncSwitch();
  }, [readSyncSwitch, show]);

  useEffect(() => {
    alive.current = true;
    void refresh();
    const subscriptions = new Subscriptions(log);
    subscriptions.listen("pelzan-auth-changed", () => void refresh());
    // Signed out, the sign-in form shows the failure in its own box.
    subscriptions.listen<unknown>("pelzan-auth-error", ({ payload }) => {
      if (statusRef.current?.loggedIn === true) setError(errorText(payload));
    });
    return () => {
      alive.current = false;
      subscriptions.close();
    };
  }, [refresh]);

  useSettingsUpdated(() => void readSyncSwitch());

  const signedIn = status?.loggedIn === true;

  // Signed in: again on every focus of the window and every minute while the page is visible.
  useEffect(() => {
    if (!signedIn || !active) return;
    const onFocus = () => void refresh();
    window.addEventListener("focus", onFocus);
    const timer = setInterval(() => {
      if (document.visibilityState === "visible") void refresh();
    }, ACCOUNT_REFRESH_MS);
    return () => {
      window.removeEventListener("focus", onFocus);
      clearInterval(timer);
    };
  }, [active, refresh, signedIn]);

  // A failed sign-out keeps its error on screen (a refresh would clear it at once).
  const signOut = async () => {
    try {
      await logout();
    } catch (failure) {
      if (alive.current) setError(errorText(failure));
      return;
    }
    if (alive.current) await refresh();
  };

  const changeSync = async (value: boolean) => {
    const previous = syncOn;
    setSyncOn(value);
    try {
      const prefs = (await getSettings()) ?? {};
      const answer = await setSettings({ ...prefs, memorySyncEnabled: value });
      if (!alive.current) return;
      setSyncOn(answer?.memorySyncEnabled === true);
      dispatchSettingsUpdated();
    } catch (failure) {
      if (!alive.current) return;
      setSyncOn(previous);
      setError(errorText(failure));
    }
  };

  const runSync = async () => {
    setSyncing(true);
    try {
      const result = ((await syncNow<SyncResult>()) ?? {}) as SyncResult;
      if (!alive.current) return;
      const skipped = typeof result.skippedReason === "string" ? result.skippedReason.trim() : "";
      if (skipped !== "") showToast({ type: "info", title: skipped });
      else showToast({ type: "success", title: t("pelzan.account.synced", { up: count(result.pushed), down: count(result.pulled) }) });
    } catch (failure) {
      if (alive.current) setError(errorText(failure));
    } finally {
      if (alive.current) setSyncing(false);
    }
  };

  const email = accountEmail(status);
  const updatedTitle =
    updatedAt !== null
      ? t("pelzan.account.updatedAt", {
          time: formatDateTime(updatedAt, { hour: "2-digit", minute: "2-digit" }, i18n.language),
        })
      : undefined;

  return (
    <ViewFrame view="account" title={t("pelzan.account.title")} subtitle={t("pelzan.account.subtitle")}>
      <div className="pz-account">
        {error !== "" && (
          <p className="pz-error-box" role="alert">
            {error}
          </p>
        )}
        {status !== null && !signedIn && (
          <SignInForm
            onSignedIn={(answer) => {
              show(answer as AccountStatus);
              showToast({ type: "success", title: t("pelzan.account.signedIn") });
              void refresh();
            }}
          />
        )}
        {status !== null && signedIn && (
          <>
            <section className="pz-account-card pz-account-who">
              <div className="pz-account-who-text">
                <span className="pz-account-label">{t("pelzan.account.signedInAs")}</span>
                <span className="pz-account-email">{email}</span>
              </div>
              <div className="pz-account-actions">
                <button
                  type="button"
                  className="pz-btn pz-btn-secondary"
                  disabled={refreshing}
                  title={updatedTitle}
                  onClick={() => void refresh()}
                >
                  <RefreshCw size={14} aria-hidden="true" data-spinning={refreshing ? "true" : undefined} />
                  {t("pelzan.common.refresh")}
                </button>
                <button type="button" className="pz-btn pz-btn-secondary" onClick={() => void signOut()}>
                  {t("pelzan.account.logout")}
                </button>
              </div>
            </section>

            <section className="pz-account-card pz-account-invite">
              <button
                type="button"
                className="pz-account-toggle"
                aria-expanded={inviteOpen}
                onClick={() => setInviteOpen((open) => !open)}
              >
                <span>{t("pelzan.invite.title")}</span>
                <ChevronDown size={16} aria-hidden="true" data-open={inviteOpen ? "true" : "false"} />
              </button>
              {invite.mounted && (
                <div className="pz-account-invite-body" data-state={invite.state}>
                  <InvitationCard key={email} />
                </div>
              )}
            </section>

            <section className="pz-account-card pz-account-sync">
              <div className="pz-account-sync-row">
                <div>
                  <h2 className="pz-account-card-title" id="pz-account-sync-title">
                    {t("pelzan.account.syncTitle")}
                  </h2>
                  <p className="pz-account-desc" id="pz-account-sync-desc">
                    {t("pelzan.settings.memorySyncDesc")}
                  </p>
                </div>
                <Switch
                  label={t("pelzan.account.syncTitle")}
                  on={syncOn}
                  describedBy="pz-account-sync-desc"
                  onChange={(value) => void changeSync(value)}
                />
              </div>
              {syncOn && (
                <button type="button" className="pz-btn pz-btn-secondary" disabled={syncing} onClick={() => void runSync()}>
                  {t("pelzan.account.syncNow")}
                </button>
              )}
            </section>
          </>
        )}
        {status !== null && <p className="pz-account-footer">{t("pelzan.privacy.summary")}</p>}
      </div>
    </ViewFrame>
  );
}
