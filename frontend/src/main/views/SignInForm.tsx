/**
 * The sign-in form of the cloud account. Two variants: browser-only (the onboarding's first step:
 * sign in through the system browser, or copy the sign-in address) and full (the account view: an
 * e-mail code, or the browser). The signed-in state lives on the native side; the form only
 * reports success to its caller.
 */
import { useCallback, useEffect, useRef, useState, type KeyboardEvent } from "react";
import { useTranslation } from "react-i18next";
import { ArrowRight, Check, Copy } from "lucide-react";
import { authStart, authStatus, authVerify, desktopLoginUrl } from "../../shared/commands";
import { createLogger, errorText } from "../../shared/logger";
import { useFlashFlag } from "../../shared/viewAids";
import { ErrorBox, IconCrossfade, openInBrowser, useErrorText } from "../components";
import { Subscriptions } from "../listeners";
import "../../styles/account.css";

const log = createLogger("SignIn");

export const CODE_LENGTH = 6;

/** What `pelzan_auth_status` and `pelzan_auth_verify` answer; the form reads only `loggedIn`. */
export interface SignedInStatus {
  loggedIn?: boolean;
  [key: string]: unknown;
}

export interface SignInFormProps {
  /** The onboarding's form: browser sign-in and the copy button only. */
  browserOnly?: boolean;
  onSignedIn: (status: SignedInStatus) => void;
  /** Reported true while a browser sign-in that came back is being completed, false when it ended without success. */
  onProcessingChange?: (processing: boolean) => void;
}

/** Keeps the digits of a typed code, at most six. */
export const codeDigits = (text: string) => text.replace(/\D+/g, "").slice(0, CODE_LENGTH);

/** Writes text to the clipboard; where clipboard items exist the write starts before the text is known. */
async function copyPending(text: Promise<string>): Promise<void> {
  const clipboard = typeof navigator !== "undefined" ? navigator.clipboard : undefined;
  if (!clipboard) throw new Error("clipboard unavailable");
  if (typeof ClipboardItem === "function" && typeof clipboard.write === "function") {
    const blob = text.then((value) => new Blob([value], { type: "text/plain" }));
    await clipboard.write([new ClipboardItem({ "text/plain": blob })]);
    return;
  }
  await clipboard.writeText(await text);
}

export function SignInForm({ browserOnly = false, onSignedIn, onProcessingChange }: SignInFormProps) {
  const { t } = useTranslation();
  const [email, setEmail] = useState("");
  const [code, setCode] = useState("");
  const [stage, setStage] = useState<"email" | "code">("email");
  const [busy, setBusy] = useState(false);
  const [error, replay, setError] = useErrorText();
  const [copied, flashCopied] = useFlashFlag();
  const address = useRef<Promise<string> | null>(null);
  const alive = useRef(true);
  const callbacks = useRef({ onSignedIn, onProcessingChange });
  callbacks.current = { onSignedIn, onProcessingChange };
  const processing = (value: boolean) => callbacks.current.onProcessingChange?.(value);

  useEffect(() => {
    alive.current = true;
    const subscriptions = new Subscriptions(log);
    subscriptions.listen("pelzan-auth-processing", () => processing(true));
    subscriptions.listen("pelzan-auth-changed", () => {
      authStatus<SignedInStatus>().then(
        (status) => {
          if (subscriptions.isClosed) return;
          if (status?.loggedIn === true) callbacks.current.onSignedIn(status);
          else processing(false);
        },
        () => {
          if (!subscriptions.isClosed) processing(false);
        },
      );
    });
    subscriptions.listen<unknown>("pelzan-auth-error", ({ payload }) => {
      processing(false);
      address.current = null;
      setError(errorText(payload));
    });
    return () => {
      alive.current = false;
      subscriptions.close();
    };
  }, [setError]);

  /** The sign-in address: shared by every press in the browser-only variant, a failed request forgotten. */
  const signInAddress = useCallback((): Promise<string> => {
    if (!browserOnly) return desktopLoginUrl();
    if (!address.current) {
      const request = desktopLoginUrl();
      address.current = request;
      request.catch(() => {
        if (address.current === request) address.current = null;
      });
    }
    return address.current;
  }, [browserOnly]);

  const browserSignIn = useCallback(async () => {
    setError("");
    try {
      await openInBrowser(await signInAddress());
    } catch (failure) {
      log.warn(`browser sign-in failed: ${errorText(failure)}`);
      if (alive.current) setError(errorText(failure));
    }
  }, [setError, signInAddress]);

  const copyLink = useCallback(async () => {
    setError("");
    try {
      await copyPending(signInAddress());
      if (!alive.current) return;
      flashCopied();
    } catch (failure) {
      log.warn(`copy sign-in link failed: ${errorText(failure)}`);
      if (alive.current) setError(t("onboarding.copySignInFailed"));
    }
  }, [flashCopied, setError, signInAddress, t]);

  const canSend = !busy && email.includes("@");
  const canVerify = !busy && code.length === CODE_LENGTH;

  const sendCode = useCallback(async () => {
    if (!email.includes("@")) return;
    setBusy(true);
    setError("");
    try {
      const answer = await authStart<{ devCode?: unknown } | null>(email.trim());
      if (!alive.current) return;
      setStage("code");
      const devCode = answer?.devCode;
      // A service that hands the code back in its answer (a development or test service) has
      // already given it to whoever asked; putting it in the field reveals nothing more.
      if (typeof devCode === "string" || typeof devCode === "number") {
        setCode(codeDigits(String(devCode)));
      }
    } catch (failure) {
      if (alive.current) setError(errorText(failure));
    } finally {
      if (alive.current) setBusy(false);
    }
  }, [email, setError]);

  const verify = useCallback(async () => {
    if (code.length !== CODE_LENGTH) return;
    setBusy(true);
    setError("");
    try {
      const status = await authVerify<SignedInStatus>(email.trim(), code);
      if (!alive.current) return;
      setCode("");
      setStage("email");
      callbacks.current.onSignedIn(status ?? {});
    } catch (failure) {
      if (alive.current) setError(errorText(failure));
    } finally {
      if (alive.current) setBusy(false);
    }
  }, [code, email, setError]);

  const onEnter = (action: () => void, allowed: boolean) => (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key !== "Enter" || event.nativeEvent.isComposing) return;
    event.preventDefault();
    if (allowed) action();
  };

  const copiedText = t("onboarding.signInLinkCopied");

  if (browserOnly) {
    return (
      <div className="pz-signin pz-ob-signin">
        <button type="button" className="pz-ob-btn pz-ob-btn--primary pz-ob-btn--wide" onClick={() => void browserSignIn()}>
          {t("onboarding.browserSignIn")}
          <ArrowRight size={16} aria-hidden="true" />
        </button>
        <button type="button" className="pz-ob-btn pz-ob-btn--secondary pz-ob-btn--wide" onClick={() => void copyLink()}>
          <IconCrossfade active={copied} idleIcon={<Copy size={16} />} activeIcon={<Check size={16} />} />
          {copied ? copiedText : t("onboarding.copySignInLink")}
        </button>
        <span className="pz-visually-hidden" role="status" aria-live="polite">
          {copied ? copiedText : ""}
        </span>
        <ErrorBox error={error} replay={replay} className="pz-ob-error" />
      </div>
    );
  }

  return (
    <div className="pz-signin pz-account-card">
      <ErrorBox error={error} replay={replay} />
      {stage === "email" ? (
        <div className="pz-signin-stage">
          <label className="pz-signin-field">
            <span>{t("pelzan.account.email")}</span>
            <input
              type="email"
              value={email}
              placeholder="name@example.com"
              autoComplete="email"
              spellCheck={false}
              onChange={(e) => setEmail(e.target.value)}
              onKeyDown={onEnter(() => void sendCode(), canSend)}
            />
          </label>
          <button type="button" className="pz-btn pz-btn-primary" disabled={!canSend} onClick={() => void sendCode()}>
            {t("pelzan.account.sendCode")}
          </button>
        </div>
      ) : (
        <div className="pz-signin-stage">
          <label className="pz-signin-field">
            <span>{t("pelzan.account.codeSent", { email })}</span>
            <input
              className="pz-signin-code"
              inputMode="numeric"
              autoComplete="one-time-code"
              maxLength={CODE_LENGTH}
              value={code}
              placeholder="123456"
              spellCheck={false}
              onChange={(e) => setCode(codeDigits(e.target.value))}
              onKeyDown={onEnter(() => void verify(), canVerify)}
            />
          </label>
          <div className="pz-signin-actions">
            <button type="button" className="pz-btn pz-btn-primary" disabled={!canVerify} onClick={() => void verify()}>
              {t("pelzan.account.signIn")}
            </button>
            <button
              type="button"
              className="pz-btn pz-btn-secondary"
              disabled={busy}
              onClick={() => {
                setCode("");
                setStage("email");
              }}
            >
              {t("pelzan.account.changeEmail")}
            </button>
          </div>
        </div>
      )}
      <div className="pz-signin-or">
        <span>{t("pelzan.account.or")}</span>
      </div>
      <button type="button" className="pz-signin-browser" onClick={() => void browserSignIn()}>
        {t("pelzan.account.browserLogin")}
      </button>
    </div>
  );
}
