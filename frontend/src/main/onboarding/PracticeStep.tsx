import { useEffect, useReducer, useRef } from "react";
import { useTranslation } from "react-i18next";
import { createLogger, errorText } from "../../shared/logger";
import { useVoiceModes } from "../../shared/voiceModes";
import { useDictation } from "../dictation/context";
import { Subscriptions } from "../listeners";
import { ChatIcon, MailIcon, NotesIcon, ReplayIcon } from "./icons";
import {
  checkPracticeResult,
  initialPracticeState,
  isBusy,
  LAST_EXERCISE,
  practiceExercises,
  practiceReducer,
  practiceSamples,
  PRACTICE_SCENES,
  practiceTexts,
  slotView,
  triggerPhrase,
  type Exercise,
  type PracticeState,
  type PracticeTexts,
} from "./practice";
import type { Sample } from "./recap";
import { StepFrame, type Direction } from "./StepFrame";

const log = createLogger("Onboarding");

export type { Sample as PracticeSample } from "./recap";

export interface PracticeStepProps {
  direction: Direction;
  /** The trigger id the texts are keyed by (`keyboardWin`). */
  triggerKey: string;
  /** The trigger's label ("Right Ctrl"). */
  triggerLabel: string;
  onBack: () => void;
  onComplete: (samples: Sample[]) => void;
}

const APP_ICONS = { chat: ChatIcon, mail: MailIcon, notes: NotesIcon } as const;
const quoted = (text: string) => `“${text}”`;

/**
 * Step 5: three practice dictations through the real dictation road. The dictation controller
 * runs them in the practice scope and reports to this step instead of another application or
 * the history.
 */
export function PracticeStep({ direction, triggerKey, triggerLabel, onBack, onComplete }: PracticeStepProps) {
  const { i18n } = useTranslation();
  const texts = practiceTexts(i18n.language);
  const exercises = practiceExercises(i18n.language);
  const controller = useDictation();
  const [state, dispatch] = useReducer(practiceReducer, undefined, initialPracticeState);
  const modes = useVoiceModes();
  const title = useRef<HTMLHeadingElement>(null);
  const shownIndex = useRef(state.index);

  const exercise = exercises[state.index];
  const scene = PRACTICE_SCENES[exercise.app];
  const sceneRef = useRef(scene);
  sceneRef.current = scene;

  // The practice scope is on exactly while the step is mounted.
  useEffect(() => {
    if (!controller) return;
    controller.setPracticeMode(sceneRef.current).catch((error) => log.warn(`practice scope on failed: ${errorText(error)}`));
    return () => {
      controller.setPracticeMode(null).catch((error) => log.warn(`practice scope off failed: ${errorText(error)}`));
    };
  }, [controller]);

  useEffect(() => {
    if (controller && controller.practiceModeScene !== null) void controller.setPracticeMode(scene);
  }, [controller, scene]);

  useEffect(() => {
    const subscriptions = new Subscriptions(log);
    subscriptions.listen<{ status?: unknown } | null>("onboarding-voice-state", ({ payload }) =>
      dispatch({ type: "voice", status: typeof payload?.status === "string" ? payload.status : "" }),
    );
    subscriptions.listen("onboarding-voice-idle", () => dispatch({ type: "idle" }));
    subscriptions.listen<unknown>("onboarding-practice-result", ({ payload }) => {
      const result = checkPracticeResult(payload);
      if (result) dispatch({ type: "result", result });
    });
    return () => subscriptions.close();
  }, []);

  // Focus follows the exercise once the user moves between them.
  useEffect(() => {
    if (shownIndex.current === state.index) return;
    shownIndex.current = state.index;
    title.current?.focus();
  }, [state.index]);

  const slot = state.slots[state.index];
  const view = slotView(slot);
  const busy = isBusy(state);
  const last = state.index === LAST_EXERCISE;
  const phrase = triggerPhrase(texts, triggerKey);
  const finish = () => onComplete(practiceSamples(state));

  return (
    <StepFrame
      stepKey={`practice-${state.index}`}
      direction={direction}
      eyebrow={texts.step(state.index + 1, exercises.length)}
      title={exercise.title}
      titleRef={title}
      description={exercise.subtitle}
      back={{ label: texts.back, onClick: () => (state.index === 0 ? onBack() : dispatch({ type: "back" })) }}
      extra={
        <button type="button" className="pz-ob-link" onClick={() => (last ? finish() : dispatch({ type: "skip" }))}>
          {texts.skip}
        </button>
      }
      secondary={
        view !== "prompt"
          ? { label: texts.tryAgain, icon: <ReplayIcon />, disabled: busy, onClick: () => dispatch({ type: "retry" }) }
          : undefined
      }
      primary={{
        label: last ? texts.finish : texts.continue,
        disabled: view === "prompt" || busy,
        onClick: () => (last ? finish() : dispatch({ type: "next" })),
      }}
      side={<PracticeCard exercise={exercise} state={state} texts={texts} />}
      sideNote={texts.localOnly}
    >
      <p className="pz-practice-hold">{texts.hold(phrase)}</p>
      <blockquote className="pz-practice-say">{quoted(exercise.say)}</blockquote>
      {exercise.app === "mail" && modes.handsFree && triggerLabel !== "" && (
        <p className="pz-practice-hint">{i18n.t("onboarding.practiceHandsFree", { key: triggerLabel })}</p>
      )}
      <div className="pz-practice-notes" aria-live="polite">
        {state.note === "missed" && <p className="pz-practice-note" data-tone="warn">{texts.missed(phrase)}</p>}
        {state.note === "polishFailed" && view === "result" && (
          <p className="pz-practice-note" data-tone="warn">{texts.polishFailed}</p>
        )}
        {!busy && view === "prompt" && (
          <button type="button" className="pz-ob-link pz-practice-inline" onClick={() => dispatch({ type: "example", on: true })}>
            {texts.showExample}
          </button>
        )}
        {!busy && view === "example" && (
          <button type="button" className="pz-ob-link pz-practice-inline" onClick={() => dispatch({ type: "example", on: false })}>
            {texts.dictateInstead}
          </button>
        )}
      </div>
    </StepFrame>
  );
}

/** The mock application window the exercise is dictated into. */
function PracticeCard({ exercise, state, texts }: { exercise: Exercise; state: PracticeState; texts: PracticeTexts }) {
  const Icon = APP_ICONS[exercise.app];
  const slot = state.slots[state.index];
  const view = slotView(slot);
  const busy = isBusy(state);
  const result = slot.result;
  let editor;
  if (busy) {
    editor =
      state.talk === "listening" ? (
        <div className="pz-practice-live">
          <span className="pz-wave pz-wave--nine" aria-hidden="true">
            {Array.from({ length: 9 }, (_, i) => (
              <span key={i} style={{ animationDelay: `${-0.13 * i}s` }} />
            ))}
          </span>
          <span className="pz-practice-live-text">{texts.listening}</span>
          <span className="pz-practice-live-hint">{texts.release}</span>
        </div>
      ) : (
        <div className="pz-practice-live">
          <span className="pz-spinner" aria-hidden="true" />
          <span className="pz-practice-live-text">{texts.processing}</span>
        </div>
      );
  } else if (view === "result" && result) {
    editor = (
      <div className="pz-practice-result">
        <span className="pz-practice-label">{result.polished ? texts.pelzanWrote : texts.youSaid}</span>
        <p className="pz-practice-text">{result.text}</p>
        {result.polished && (
          <div className="pz-practice-raw">
            <span className="pz-practice-label">{texts.youSaid}</span>
            <p className="pz-practice-text">{result.rawText}</p>
          </div>
        )}
        {!result.polished && !result.error && <p className="pz-practice-raw-note">{texts.rawOnly}</p>}
      </div>
    );
  } else if (view === "example") {
    editor = (
      <div className="pz-practice-result" data-example="true">
        <span className="pz-practice-badge">{texts.exampleBadge}</span>
        <p className="pz-practice-text">{exercise.example}</p>
        <div className="pz-practice-raw">
          <span className="pz-practice-label">{texts.exampleSaid}</span>
          <p className="pz-practice-text">{quoted(exercise.say)}</p>
        </div>
      </div>
    );
  } else {
    editor = <span className="pz-practice-caret" aria-hidden="true" />;
  }
  return (
    <div className="pz-practice-card" data-app={exercise.app} data-live={busy ? "true" : "false"}>
      <div className="pz-practice-bar">
        <span className="pz-practice-dots" aria-hidden="true">
          <span />
          <span />
          <span />
        </span>
        <Icon />
        <span className="pz-practice-app">{exercise.appName}</span>
      </div>
      {exercise.fields.length > 0 && (
        <dl className="pz-practice-fields">
          {exercise.fields.map((field) => (
            <div key={field.label} className="pz-practice-field">
              <dt>{field.label}:</dt>
              <dd>{field.value}</dd>
            </div>
          ))}
        </dl>
      )}
      {exercise.heading && <p className="pz-practice-heading">{exercise.heading}</p>}
      <div className="pz-practice-editor">{editor}</div>
    </div>
  );
}
