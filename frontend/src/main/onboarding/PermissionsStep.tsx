import { useState } from "react";
import { useTranslation } from "react-i18next";
import { platformKey } from "../../i18n";
import { CheckIcon, ChevronRightIcon, ReplayIcon } from "./icons";
import { StepFrame, type Direction } from "./StepFrame";

export type MicPermission = "unknown" | "granted" | "denied";

export interface PermissionsStepProps {
  eyebrow: string;
  direction: Direction;
  permission: MicPermission;
  busy: boolean;
  onRequest: () => void;
  onNext: () => void;
}

/** Step 2: microphone access, with a demonstration of what to click. */
export function PermissionsStep({ eyebrow, direction, permission, busy, onRequest, onNext }: PermissionsStepProps) {
  const { t } = useTranslation();
  const denied = permission === "denied";
  return (
    <StepFrame
      stepKey="permissions"
      direction={direction}
      eyebrow={eyebrow}
      title={t(platformKey("onboarding.step1Title"))}
      description={t(platformKey("onboarding.step1Desc"))}
      primary={{ label: t("onboarding.next"), onClick: onNext, disabled: permission !== "granted" }}
      side={<PermissionGuide denied={denied} />}
    >
      <div className="pz-perm-row" data-state={permission}>
        <div className="pz-perm-text">
          <p className="pz-perm-title">{t("onboarding.micTitle")}</p>
          <p className="pz-perm-desc">{t(platformKey("onboarding.micDesc"))}</p>
        </div>
        {permission === "granted" ? (
          <span className="pz-perm-granted">
            <CheckIcon />
            {t("onboarding.granted")}
          </span>
        ) : (
          <button type="button" className="pz-ob-btn pz-ob-btn--primary" onClick={onRequest} disabled={busy}>
            {denied ? t(platformKey("onboarding.openSettings")) : t("onboarding.allow")}
          </button>
        )}
      </div>
    </StepFrame>
  );
}

/** The permission demonstration: a mock prompt, or the settings route when access was denied. */
export function PermissionGuide({ denied }: { denied: boolean }) {
  const { t } = useTranslation();
  const [replay, setReplay] = useState(0);
  const g = (key: string) => t(platformKey(`onboarding.permissionGuide.${key}`));
  return (
    <div className="pz-permission-guide">
      <div className="pz-permission-guide-head">
        <span className="pz-permission-guide-label">{g("demo")}</span>
        <button type="button" className="pz-ob-link" onClick={() => setReplay((n) => n + 1)}>
          <ReplayIcon />
          <span>{g("replay")}</span>
        </button>
      </div>
      <div className="pz-permission-guide-stage" key={`${denied ? "denied" : "prompt"}-${replay}`} data-state={denied ? "denied" : "prompt"}>
        {denied ? (
          <>
            <div className="pz-guide-route">
              <span className="pz-guide-node">{g("settings")}</span>
              <ChevronRightIcon />
              <span className="pz-guide-node">{g("privacy")}</span>
              <ChevronRightIcon />
              <span className="pz-guide-node">{t("onboarding.micTitle")}</span>
            </div>
            <div className="pz-guide-switch" data-target="true">
              <span>{g("micAccess")}</span>
              <span className="pz-guide-toggle" aria-hidden="true" />
            </div>
            <div className="pz-guide-switch" data-target="true">
              <span>{g("desktopAccess")}</span>
              <span className="pz-guide-toggle" aria-hidden="true" />
            </div>
            <span className="pz-guide-pointer" data-at="switch" aria-hidden="true" />
            <p className="pz-guide-instruction">{g("enable")}</p>
          </>
        ) : (
          <>
            <div className="pz-guide-prompt" role="img" aria-label={g("prompt")}>
              <img src="/logo.png" alt="" className="pz-guide-logo" />
              <span className="pz-guide-prompt-title">{g("prompt")}</span>
              <span className="pz-guide-allow">{t("onboarding.allow")}</span>
            </div>
            <span className="pz-guide-pointer" data-at="allow" aria-hidden="true" />
            <p className="pz-guide-instruction">{g("allowPrompt")}</p>
          </>
        )}
      </div>
    </div>
  );
}
