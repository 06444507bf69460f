import { useTranslation } from "react-i18next";
import { InvitationCard } from "../views/InvitationCard";
import { LogoMark } from "./icons";
import { StepFrame, type Direction } from "./StepFrame";

export interface InvitationStepProps {
  eyebrow: string;
  direction: Direction;
  inviteCode: string;
  onCode: (code: string) => void;
  onBack: () => void;
  onFinish: () => void;
}

/** Step 7: the user's invite code and link, beside a decorative card holding the code. */
export function InvitationStep({ eyebrow, direction, inviteCode, onCode, onBack, onFinish }: InvitationStepProps) {
  const { t } = useTranslation();
  return (
    <StepFrame
      stepKey="invitation"
      direction={direction}
      eyebrow={eyebrow}
      title={t("pelzan.invite.title")}
      description={t("onboarding.invitation.description")}
      back={{ label: t("onboarding.invitation.back"), onClick: onBack }}
      primary={{ label: t("onboarding.invitation.finish"), onClick: onFinish }}
      side={
        <div className="pz-invite-art" aria-hidden="true">
          <LogoMark size={30} className="pz-invite-art-mark" />
          <span className="pz-invite-art-name">Pelzan</span>
          <LogoMark size={170} className="pz-invite-art-ghost" />
          <span className="pz-invite-art-label">{t("pelzan.invite.code")}</span>
          <span className="pz-invite-art-code">{inviteCode || "········"}</span>
        </div>
      }
    >
      <InvitationCard variant="onboarding" onLoaded={(answer) => onCode(answer.code)} />
    </StepFrame>
  );
}
