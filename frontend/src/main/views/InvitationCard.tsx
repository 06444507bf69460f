/**
 * The user's invite code and invite link, with a button that copies the link. Used by the
 * onboarding's last step (variant `onboarding`) and the account view (variant `default`).
 */
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { Check, Copy } from "lucide-react";
import { inviteLink } from "../../shared/commands";
import { createLogger, errorText } from "../../shared/logger";
import { useFlashFlag } from "../../shared/viewAids";
import { IconCrossfade } from "../components";
import "../../styles/account.css";

const log = createLogger("Invitation");

export interface InviteAnswer {
  code: string;
  url: string;
}

export interface InvitationCardProps {
  variant?: "onboarding" | "default";
  /** Receives every loaded answer. */
  onLoaded?: (answer: InviteAnswer) => void;
}

type InviteState = InviteAnswer | "error" | null;

/** Whether the interface language resolves to English (the invite page's language). */
export function isEnglishInterface(language: string | undefined): boolean {
  return (language ?? "").toLowerCase().split("-")[0] === "en";
}

const text = (value: unknown) => (typeof value === "string" ? value : "");

export function InvitationCard({ variant = "default", onLoaded }: InvitationCardProps) {
  const { t, i18n } = useTranslation();
  const english = isEnglishInterface(i18n.resolvedLanguage ?? i18n.language);
  const [retry, setRetry] = useState(0);
  const [invite, setInvite] = useState<InviteState>(null);
  const [copied, flashCopied] = useFlashFlag();
  const [copyFailed, setCopyFailed] = useState(false);
  const report = useRef(onLoaded);
  report.current = onLoaded;
  const onboarding = variant === "onboarding";

  useEffect(() => {
    let current = true;
    setInvite(null);
    setCopyFailed(false);
    inviteLink<{ code?: unknown; url?: unknown } | null>(english).then(
      (raw) => {
        if (!current) return;
        const answer = { code: text(raw?.code), url: text(raw?.url) };
        setInvite(answer);
        report.current?.(answer);
      },
      (error) => {
        if (!current) return;
        log.warn(`invite link unavailable: ${errorText(error)}`);
        setInvite("error");
      },
    );
    return () => {
      current = false;
    };
  }, [english, retry]);

  const copy = async (url: string) => {
    try {
      if (!navigator.clipboard) throw new Error("clipboard unavailable");
      await navigator.clipboard.writeText(url);
      setCopyFailed(false);
      flashCopied();
    } catch (error) {
      log.warn(`copy invite link failed: ${errorText(error)}`);
      setCopyFailed(true);
    }
  };

  const buttonClass = (kind: "primary" | "secondary") => (onboarding ? `pz-ob-btn pz-ob-btn--${kind}` : `pz-btn pz-btn-${kind}`);

  if (invite === null) {
    return (
      <div className="pz-invite" data-variant={variant}>
        <p className="pz-invite-muted" role="status">
          {t("pelzan.invite.loading")}
        </p>
      </div>
    );
  }
  if (invite === "error") {
    return (
      <div className="pz-invite" data-variant={variant}>
        <p className="pz-invite-muted">{t("pelzan.invite.unavailable")}</p>
        <button type="button" className={buttonClass("secondary")} onClick={() => setRetry((n) => n + 1)}>
          {t("pelzan.invite.retry")}
        </button>
      </div>
    );
  }
  const copiedText = t("pelzan.invite.copied");
  return (
    <div className="pz-invite" data-variant={variant}>
      <div className="pz-invite-code-block">
        <span className="pz-invite-label">{t("pelzan.invite.code")}</span>
        <span className="pz-invite-code">{invite.code}</span>
      </div>
      {onboarding && <span className="pz-invite-label">{t("pelzan.invite.link")}</span>}
      <div className="pz-invite-row">
        <input
          className="pz-invite-url"
          readOnly
          value={invite.url}
          aria-label={t("pelzan.invite.link")}
          onFocus={(e) => e.currentTarget.select()}
        />
        <button type="button" className={buttonClass("primary")} onClick={() => void copy(invite.url)}>
          <IconCrossfade active={copied} idleIcon={<Copy size={16} />} activeIcon={<Check size={16} />} />
          {copied ? copiedText : t("pelzan.invite.copy")}
        </button>
      </div>
      <span className="pz-visually-hidden" role="status" aria-live="polite">
        {copied ? copiedText : ""}
      </span>
      {copyFailed && <p className="pz-invite-failed">{t("pelzan.invite.copyFailed")}</p>}
    </div>
  );
}
