/**
 * The first-run flow of the main window: seven steps in one full-window overlay, from signing in
 * to the invite code. Nothing of its state is stored; reopening the window starts it again at the
 * first step.
 */
import { useCallback, useEffect, useRef, useState } from "react";
import "../../styles/onboarding.css";
import { useTranslation } from "react-i18next";
import { invoke } from "../../bridge/core";
import { listen } from "../../bridge/event";
import { authStatus, notInThisBuild } from "../../shared/commands";
import { createLogger, errorText } from "../../shared/logger";
import { openInBrowser, ToastOutlet } from "../components";
import { Subscriptions } from "../listeners";
import { hideDragGuide, queryMicPermission, requestMicPermission } from "../services/audio";
import { startDraggingWindow } from "../services/window";
import { Intro } from "./Intro";
import { InvitationStep } from "./InvitationStep";
import { MicrophoneStep } from "./MicrophoneStep";
import { PermissionsStep, type MicPermission } from "./PermissionsStep";
import { PracticeStep, type PracticeSample } from "./PracticeStep";
import { RecapStep } from "./RecapStep";
import { ShortcutStep, type VerifiedBy } from "./ShortcutStep";
import { currentDesktopSession, triggerEverywhere } from "../desktopSession";
import { SignInStep } from "./SignInStep";
import type { Direction } from "./StepFrame";
import { useTriggerDisplay } from "./triggerDisplay";

const log = createLogger("Onboarding");

export const STEPS = ["signin", "permissions", "microphone", "shortcut", "practice", "recap", "invitation"] as const;
export type StepId = (typeof STEPS)[number];

export const MIC_PRIVACY_URL = "ms-settings:privacy-microphone";
export const SIGNING_IN_DELAY_MS = 250;
const INTRO_FADE_MS = 420;
/**
 * How long the first step waits for the sign-in status: a little longer than the intro, so that
 * an answer in time is never overtaken, and a status that does not answer cannot keep the intro
 * on the screen.
 */
export const FIRST_STEP_WAIT_MS = 5000;

const EYEBROWS: Record<StepId, string | null> = {
  signin: "onboarding.eyebrow.signin",
  permissions: "onboarding.eyebrow.permissions",
  microphone: "onboarding.eyebrow.microphone",
  shortcut: "onboarding.eyebrow.shortcut",
  practice: null,
  recap: "onboarding.eyebrow.recap",
  invitation: "onboarding.eyebrow.invite",
};

export const stepNumber = (step: StepId) => STEPS.indexOf(step) + 1;

/**
 * The first step from the sign-in status. A build without the cloud account answers the status
 * command with "not available in this build": nobody could sign in, so the flow starts at the
 * permissions and leaves out the account's steps (sign-in and invitation).
 */
export function firstStep(status: { loggedIn?: boolean } | null, failure?: unknown): StepId {
  if (failure !== undefined) return notInThisBuild(failure) ? "permissions" : "signin";
  return status?.loggedIn === true ? "permissions" : "signin";
}

/** A Wayland session where the dictation key is seen only in X11 windows: the hold may never come. */
function keyOnlyInX11Windows(): boolean {
  const session = currentDesktopSession();
  return session !== null && !triggerEverywhere(session);
}

export interface OnboardingFlowProps {
  onComplete: () => void;
  /** Starts without the intro (the home view never sets it). */
  skipIntro?: boolean;
}

export function OnboardingFlow({ onComplete, skipIntro = false }: OnboardingFlowProps) {
  const { t } = useTranslation();
  const [step, setStep] = useState<StepId | null>(null);
  const [direction, setDirection] = useState<Direction>("forward");
  const [introDone, setIntroDone] = useState(skipIntro);
  const [introRemoved, setIntroRemoved] = useState(skipIntro);
  const [authProcessing, setAuthProcessing] = useState(false);
  const [showSigningIn, setShowSigningIn] = useState(false);
  const [micPermission, setMicPermission] = useState<MicPermission>("unknown");
  const [micBusy, setMicBusy] = useState(false);
  const [verifiedBy, setVerifiedBy] = useState<VerifiedBy>(null);
  const [shortcutError, setShortcutError] = useState<"" | "startFailed">("");
  const [samples, setSamples] = useState<PracticeSample[]>([]);
  const [inviteCode, setInviteCode] = useState("");
  const [accountInBuild, setAccountInBuild] = useState(true);
  const trigger = useTriggerDisplay();
  const triggerLoaded = useRef(trigger.loaded);
  triggerLoaded.current = trigger.loaded;

  const stepRef = useRef(step);
  stepRef.current = step;
  // The first step was taken without the sign-in status, which had not answered in time.
  const guessedStep = useRef(false);
  // Every move: the direction from the step numbers, then the step.
  const goTo = useCallback((target: StepId) => {
    const current = stepRef.current;
    setDirection(current !== null && stepNumber(target) < stepNumber(current) ? "back" : "forward");
    stepRef.current = target;
    guessedStep.current = false;
    setStep(target);
  }, []);

  // First step: from the sign-in status, unless the user already moved. A status that has not
  // answered by the deadline is taken as unknown (the sign-in step); should it answer later, it
  // still decides while nobody has moved from that step.
  useEffect(() => {
    let current = true;
    const decide = (chosen: StepId) => {
      if (!current) return;
      window.clearTimeout(deadline);
      if (guessedStep.current && stepRef.current === "signin") {
        guessedStep.current = false;
        stepRef.current = chosen;
        setStep(chosen);
        return;
      }
      setStep((s) => s ?? chosen);
    };
    const deadline = window.setTimeout(() => {
      if (!current || stepRef.current !== null) return;
      log.warn(`sign-in status did not answer within ${FIRST_STEP_WAIT_MS} ms; starting at signin`);
      guessedStep.current = true;
      setStep((s) => s ?? firstStep(null));
    }, FIRST_STEP_WAIT_MS);
    authStatus<{ loggedIn?: boolean }>().then(
      (status) => decide(firstStep(status)),
      (failure) => {
        if (!current) return;
        if (notInThisBuild(failure)) setAccountInBuild(false);
        decide(firstStep(null, failure));
      },
    );
    void hideDragGuide();
    return () => {
      current = false;
      window.clearTimeout(deadline);
      void hideDragGuide();
    };
  }, []);

  // The microphone permission: on mount and on every focus of the window.
  useEffect(() => {
    let current = true;
    const query = () =>
      void queryMicPermission().then(
        (state) => current && (state === "granted" || state === "denied") && setMicPermission(state),
        () => undefined,
      );
    query();
    window.addEventListener("focus", query);
    return () => {
      current = false;
      window.removeEventListener("focus", query);
    };
  }, []);

  const requestPermission = useCallback(async () => {
    if (micPermission === "denied") {
      try {
        await openInBrowser(MIC_PRIVACY_URL);
      } catch (error) {
        log.warn(`open mic settings failed: ${errorText(error)}`);
      }
    }
    setMicBusy(true);
    try {
      setMicPermission((await requestMicPermission()) ? "granted" : "denied");
    } finally {
      setMicBusy(false);
    }
  }, [micPermission]);

  // The signing-in overlay, after 250 ms of processing on the sign-in step.
  useEffect(() => {
    if (!authProcessing || step !== "signin") return;
    const timer = setTimeout(() => setShowSigningIn(true), SIGNING_IN_DELAY_MS);
    return () => {
      clearTimeout(timer);
      setShowSigningIn(false);
    };
  }, [authProcessing, step]);

  // The shortcut test runs exactly while the shortcut step is shown.
  useEffect(() => {
    if (step !== "shortcut") return;
    setVerifiedBy(null);
    setShortcutError("");
    const subscriptions = new Subscriptions(log);
    listen<{ source?: string } | null>("onboarding-shortcut-confirmed", ({ payload }) => {
      if (!triggerLoaded.current) return;
      if (payload?.source === "keyboard") setVerifiedBy("keyboard");
    })
      .then((stop) => {
        subscriptions.onClose(stop);
        if (subscriptions.isClosed) return;
        return invoke("set_onboarding_shortcut_test", { active: true });
      })
      .catch((error) => {
        log.warn(`start shortcut test: ${errorText(error)}`);
        if (!subscriptions.isClosed) setShortcutError("startFailed");
      });
    return () => {
      subscriptions.close();
      invoke("set_onboarding_shortcut_test", { active: false }).catch((error) =>
        log.warn(`stop shortcut test: ${errorText(error)}`),
      );
    };
  }, [step]);

  // A keyboard verification belongs to the trigger label it was made with.
  const label = useRef(trigger.keyboardLabel);
  useEffect(() => {
    if (label.current === trigger.keyboardLabel) return;
    label.current = trigger.keyboardLabel;
    setVerifiedBy(null);
  }, [trigger.keyboardLabel]);

  // The intro stage fades out once it is over and a step is known, then goes.
  const introLeaving = introDone && step !== null && !introRemoved;
  useEffect(() => {
    if (!introLeaving) return;
    const timer = setTimeout(() => setIntroRemoved(true), INTRO_FADE_MS);
    return () => clearTimeout(timer);
  }, [introLeaving]);

  const eyebrow = (id: StepId) => (EYEBROWS[id] ? t(EYEBROWS[id]!) : "");
  const showSteps = introDone && step !== null;
  const shownStep = showSteps ? step : null;
  useEffect(() => {
    if (shownStep) log.info(`step ${shownStep} shown`);
  }, [shownStep]);

  let content = null;
  switch (step) {
    case "signin":
      content = (
        <SignInStep
          eyebrow={eyebrow("signin")}
          direction={direction}
          onProcessingChange={setAuthProcessing}
          onSignedIn={() => {
            setAuthProcessing(false);
            goTo("permissions");
          }}
          onSkip={() => {
            // Without an account the invitation step has nothing to show either.
            setAuthProcessing(false);
            setAccountInBuild(false);
            goTo("permissions");
          }}
        />
      );
      break;
    case "permissions":
      content = (
        <PermissionsStep
          eyebrow={eyebrow("permissions")}
          direction={direction}
          permission={micPermission}
          busy={micBusy}
          onRequest={() => void requestPermission()}
          onNext={() => goTo("microphone")}
        />
      );
      break;
    case "microphone":
      content = (
        <MicrophoneStep
          eyebrow={eyebrow("microphone")}
          direction={direction}
          onBack={() => goTo("permissions")}
          onContinue={() => goTo("shortcut")}
        />
      );
      break;
    case "shortcut":
      content = (
        <ShortcutStep
          eyebrow={eyebrow("shortcut")}
          direction={direction}
          verifiedBy={verifiedBy}
          error={shortcutError ? t(`onboarding.shortcutTest.${shortcutError}`) : ""}
          onBack={() => {
            setVerifiedBy(null);
            goTo("microphone");
          }}
          onNext={() => (verifiedBy || keyOnlyInX11Windows()) && goTo("practice")}
          onSkip={() => goTo("practice")}
        />
      );
      break;
    case "practice":
      content = (
        <PracticeStep
          direction={direction}
          triggerKey={trigger.keyboardKey}
          triggerLabel={trigger.keyboardLabel}
          onBack={() => goTo("shortcut")}
          onComplete={(results) => {
            setSamples(results);
            goTo("recap");
          }}
        />
      );
      break;
    case "recap":
      content = (
        <RecapStep
          eyebrow={eyebrow("recap")}
          direction={direction}
          samples={samples}
          onBack={() => goTo("practice")}
          onNext={() => (accountInBuild ? goTo("invitation") : onComplete())}
        />
      );
      break;
    case "invitation":
      content = (
        <InvitationStep
          eyebrow={eyebrow("invitation")}
          direction={direction}
          inviteCode={inviteCode}
          onCode={setInviteCode}
          onBack={() => goTo("recap")}
          onFinish={onComplete}
        />
      );
      break;
  }

  const number = step ? stepNumber(step) : 0;
  return (
    <div className="pz-onboarding" data-step={step ?? undefined}>
      <div
        className="pz-ob-drag"
        data-drag-region="true"
        onMouseDown={(event) => {
          if (event.button === 0 && !(event.target as HTMLElement).closest("button")) void startDraggingWindow();
        }}
      >
        {showSteps && (
          <div
            className="pz-ob-progress"
            role="progressbar"
            aria-label={t("onboarding.progress")}
            aria-valuemin={1}
            aria-valuemax={STEPS.length}
            aria-valuenow={number}
            aria-valuetext={`${number} / ${STEPS.length}`}
          >
            <span className="pz-ob-progress-segments" aria-hidden="true">
              {STEPS.map((id, i) => (
                <span key={id} className="pz-ob-progress-segment" data-done={i < number ? "true" : undefined} />
              ))}
            </span>
            <span className="pz-ob-progress-count" aria-hidden="true">
              {number} / {STEPS.length}
            </span>
          </div>
        )}
      </div>
      {/* Notices take their own row above the steps, so that they never cover a step's buttons. */}
      {showSteps && <ToastOutlet className="pz-ob-notices" />}
      {showSteps && (
        <div className="pz-ob-stage" hidden={showSigningIn}>
          {content}
        </div>
      )}
      {showSteps && showSigningIn && (
        <div className="pz-ob-signing-in" role="status">
          <span className="pz-spinner" aria-hidden="true" />
          <span>{t("onboarding.signingIn")}</span>
        </div>
      )}
      {!introRemoved && <Intro leaving={introLeaving} onDone={() => setIntroDone(true)} />}
    </div>
  );
}
