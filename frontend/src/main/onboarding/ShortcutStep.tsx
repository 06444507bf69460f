import { useTranslation } from "react-i18next";
import { sessionNoticeLines, shortcutLimitedKey, triggerEverywhere, useDesktopSession } from "../desktopSession";
import { CheckIcon } from "./icons";
import { StepFrame, type Direction } from "./StepFrame";
import { useTriggerDisplay } from "./triggerDisplay";

export type VerifiedBy = "keyboard" | null;

export interface ShortcutStepProps {
  eyebrow: string;
  direction: Direction;
  verifiedBy: VerifiedBy;
  /** The flow's error text, shown as an alert (empty for none). */
  error: string;
  onBack: () => void;
  onNext: () => void;
  onSkip: () => void;
}

/**
 * The shortcut step: the user holds the trigger once and the capsule appears. The step sends
 * nothing; the flow switches the native shortcut test on while it is shown. On a Wayland session
 * it says what works on this desktop; where the key is seen only in X11 windows, the hold may
 * never come, so the step lets the user go on without it.
 */
export function ShortcutStep({ eyebrow, direction, verifiedBy, error, onBack, onNext, onSkip }: ShortcutStepProps) {
  const { t } = useTranslation();
  const trigger = useTriggerDisplay();
  const verified = verifiedBy === "keyboard";
  const session = useDesktopSession();
  const limited = session !== null && !triggerEverywhere(session);
  const k = (key: string) => t(`onboarding.shortcutTest.${key}`);
  return (
    <StepFrame
      stepKey="shortcut"
      direction={direction}
      eyebrow={eyebrow}
      title={k("titleKey")}
      description={k("descWin")}
      back={{ label: k("back"), onClick: onBack }}
      extra={
        !verified && !limited ? (
          <button type="button" className="pz-ob-link" onClick={onSkip}>
            {k("skip")}
          </button>
        ) : undefined
      }
      primary={{ label: k("next"), onClick: onNext, disabled: !verified && !limited }}
      side={
        <figure className="pz-key-figure" data-verified={verified ? "true" : undefined}>
          <div className="pz-key-deck" role="img" aria-label={k("keyDiagramWin")}>
            <span className="pz-key-cap pz-key-cap--target">
              <span className="pz-key-cap-main">Ctrl</span>
              <span className="pz-key-cap-sub">{k("capRight")}</span>
            </span>
            <span className="pz-key-cap pz-key-cap--ghost" />
            <span className="pz-key-cap pz-key-cap--ghost pz-key-cap--wide" />
          </div>
          <figcaption>{k("keyboard")}</figcaption>
        </figure>
      }
    >
      <ul className="pz-method-list">
        <li className="pz-method" data-verified={verified ? "true" : undefined}>
          <div className="pz-method-text">
            <p className="pz-method-title">{k("keyTitleWin")}</p>
            <p className="pz-method-copy">{k("keyCopyWin")}</p>
          </div>
          {verified && (
            <span className="pz-method-check">
              <CheckIcon />
            </span>
          )}
        </li>
      </ul>
      {session && (
        <div className="pz-ob-session-note" data-session={session.trigger}>
          <p className="pz-ob-session-note-title">
            {session.desktop ? t("desktopSession.titleNamed", { desktop: session.desktop }) : t("desktopSession.title")}
          </p>
          {sessionNoticeLines(session).map((line) => (
            <p key={line.key} className="pz-ob-session-note-line">
              {t(line.key, line.values)}
            </p>
          ))}
        </div>
      )}
      {error && (
        <p className="pz-ob-error" role="alert">
          {error}
        </p>
      )}
      <p className="pz-shortcut-status" role="status" data-verified={verified ? "true" : undefined}>
        {verified ? (
          <>
            <CheckIcon />
            <span>{k("successKeyWin")}</span>
          </>
        ) : limited ? (
          <span>{t(shortcutLimitedKey(session))}</span>
        ) : (
          <>
            <span className="pz-pulse-dot" aria-hidden="true" />
            <span>{t("onboarding.shortcutTest.waitingKey", { key: trigger.keyboardLabel })}</span>
          </>
        )}
      </p>
    </StepFrame>
  );
}
