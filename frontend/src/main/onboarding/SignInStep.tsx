import { useTranslation } from "react-i18next";
import { SignInForm } from "../views/SignInForm";
import { ArrowDownIcon } from "./icons";
import { StepFrame, type Direction } from "./StepFrame";

export interface SignInStepProps {
  eyebrow: string;
  direction: Direction;
  onProcessingChange: (processing: boolean) => void;
  onSignedIn: () => void;
  /** Goes on without an account (dictation with the local model needs none). */
  onSkip?: () => void;
}

/** Step 1: sign in through the browser, beside a worked example of what Pelzan does. */
export function SignInStep({ eyebrow, direction, onProcessingChange, onSignedIn, onSkip }: SignInStepProps) {
  const { t } = useTranslation();
  return (
    <StepFrame
      stepKey="signin"
      direction={direction}
      eyebrow={eyebrow}
      title={t("onboarding.signinTitle")}
      secondary={onSkip ? { label: t("onboarding.shortcutTest.skip"), onClick: onSkip } : undefined}
      description={t("onboarding.welcomeDescription")}
      side={
        <div className="pz-welcome-example">
          <p className="pz-welcome-example-title">{t("onboarding.welcomeExampleTitle")}</p>
          <div className="pz-welcome-box" data-kind="spoken">
            <span className="pz-welcome-label">
              <span className="pz-wave" aria-hidden="true">
                {Array.from({ length: 7 }, (_, i) => (
                  <span key={i} style={{ animationDelay: `${-0.13 * i}s` }} />
                ))}
              </span>
              {t("onboarding.welcomeSpokenLabel")}
            </span>
            <p>{t("onboarding.welcomeSpokenText")}</p>
          </div>
          <span className="pz-welcome-arrow">
            <ArrowDownIcon />
          </span>
          <div className="pz-welcome-box" data-kind="written">
            <span className="pz-welcome-label">{t("onboarding.welcomeResultLabel")}</span>
            <p>{t("onboarding.welcomeResultText")}</p>
          </div>
        </div>
      }
    >
      <SignInForm browserOnly onProcessingChange={onProcessingChange} onSignedIn={() => onSignedIn()} />
    </StepFrame>
  );
}
