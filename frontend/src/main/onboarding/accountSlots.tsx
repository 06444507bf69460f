/**
 * The account pieces the onboarding shows: the browser sign-in of step 1 and the invitation card of
 * step 7. The flow only relies on the two prop contracts below (processing reported, signed in,
 * the loaded invite code), so the account view's full form and card can take these slots.
 */
import { useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { authStatus, desktopLoginUrl, inviteLink } from "../../shared/commands";
import { createLogger, errorText } from "../../shared/logger";
import { openInBrowser } from "../components";
import { Subscriptions } from "../listeners";

const log = createLogger("Onboarding");

export interface SignInSlotProps {
  /** Reported true while a browser sign-in is under way, false when it ended without success. */
  onProcessingChange: (processing: boolean) => void;
  onSignedIn: () => void;
}

/** Sign-in through the system browser: the address is asked once and shared by every press. */
export function BrowserSignIn({ onProcessingChange, onSignedIn }: SignInSlotProps) {
  const { t } = useTranslation();
  const [error, setError] = useState("");
  const address = useRef<Promise<string> | null>(null);
  const callbacks = useRef({ onProcessingChange, onSignedIn });
  callbacks.current = { onProcessingChange, onSignedIn };

  useEffect(() => {
    const subscriptions = new Subscriptions(log);
    subscriptions.listen("pelzan-auth-changed", () => {
      authStatus<{ loggedIn?: boolean }>().then(
        (status) => {
          if (subscriptions.isClosed) return;
          if (status?.loggedIn === true) callbacks.current.onSignedIn();
          else callbacks.current.onProcessingChange(false);
        },
        () => !subscriptions.isClosed && callbacks.current.onProcessingChange(false),
      );
    });
    subscriptions.listen<unknown>("pelzan-auth-error", ({ payload }) => {
      address.current = null;
      callbacks.current.onProcessingChange(false);
      setError(errorText(payload));
    });
    return () => subscriptions.close();
  }, []);

  const signIn = useCallback(async () => {
    setError("");
    if (!address.current) {
      const request = desktopLoginUrl();
      address.current = request;
      request.catch(() => {
        if (address.current === request) address.current = null;
      });
    }
    try {
      const url = await address.current;
      callbacks.current.onProcessingChange(true);
      await openInBrowser(url);
    } catch (failure) {
      log.warn(`browser sign-in failed: ${errorText(failure)}`);
      callbacks.current.onProcessingChange(false);
      setError(errorText(failure));
    }
  }, []);

  return (
    <div className="pz-ob-signin">
      <button type="button" className="pz-ob-btn pz-ob-btn--primary pz-ob-btn--wide" onClick={() => void signIn()}>
        {t("onboarding.browserSignIn")}
      </button>
      {error && (
        <p className="pz-ob-error" role="alert">
          {error}
        </p>
      )}
    </div>
  );
}

export interface InvitationSlotProps {
  /** Called with the invite code once it is loaded. */
  onCode: (code: string) => void;
}

type Invite = { state: "loading" } | { state: "unavailable" } | { state: "loaded"; code: string; url: string };

/** The user's invite code and link, loaded on mount, on Retry and when the language changes. */
export function InvitationCard({ onCode }: InvitationSlotProps) {
  const { t, i18n } = useTranslation();
  const english = !i18n.language.toLowerCase().startsWith("zh");
  const [invite, setInvite] = useState<Invite>({ state: "loading" });
  const [attempt, setAttempt] = useState(0);
  const report = useRef(onCode);
  report.current = onCode;

  useEffect(() => {
    let current = true;
    setInvite({ state: "loading" });
    inviteLink<{ code?: unknown; url?: unknown }>(english).then(
      (answer) => {
        if (!current) return;
        const code = typeof answer?.code === "string" ? answer.code : "";
        const url = typeof answer?.url === "string" ? answer.url : "";
        if (code === "" && url === "") {
          setInvite({ state: "unavailable" });
          return;
        }
        setInvite({ state: "loaded", code, url });
        if (code !== "") report.current(code);
      },
      (error) => {
        if (!current) return;
        log.warn(`invite link unavailable: ${errorText(error)}`);
        setInvite({ state: "unavailable" });
      },
    );
    return () => {
      current = false;
    };
  }, [english, attempt]);

  if (invite.state === "loading") return <p className="pz-ob-muted" role="status">{t("pelzan.invite.loading")}</p>;
  if (invite.state === "unavailable") {
    return (
      <div className="pz-ob-invite" role="status">
        <p className="pz-ob-muted">{t("pelzan.invite.unavailable")}</p>
        <button type="button" className="pz-ob-btn pz-ob-btn--secondary" onClick={() => setAttempt((n) => n + 1)}>
          {t("pelzan.invite.retry")}
        </button>
      </div>
    );
  }
  return (
    <div className="pz-ob-invite">
      <label className="pz-ob-field">
        <span>{t("pelzan.invite.link")}</span>
        <input readOnly value={invite.url} onFocus={(e) => e.currentTarget.select()} />
      </label>
    </div>
  );
}
