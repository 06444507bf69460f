import { useState } from "react";
import { useTranslation } from "react-i18next";
import type { PracticeSample } from "./PracticeStep";
import { barHeight, dictationPace, TYPING_MINUTES, TYPING_SPEED, weeklySaving } from "./recap";
import { StepFrame, type Direction } from "./StepFrame";
import { formatNumber } from "../../i18n/format";

export interface RecapStepProps {
  eyebrow: string;
  direction: Direction;
  samples: readonly PracticeSample[];
  onBack: () => void;
  onNext: () => void;
}

/** Step 6: the dictation pace of the practice and the estimated typing time it saves. Nothing is stored. */
export function RecapStep({ eyebrow, direction, samples, onBack, onNext }: RecapStepProps) {
  const { t, i18n } = useTranslation();
  const [typingSpeed, setTypingSpeed] = useState<number>(TYPING_SPEED.initial);
  const [typingMinutes, setTypingMinutes] = useState<number>(TYPING_MINUTES.initial);
  const pace = dictationPace(samples);
  const saving = weeklySaving(pace, typingSpeed, typingMinutes);
  const language = i18n.language;
  const number = (value: number, digits = 0) => {
    return formatNumber(value, language, { maximumFractionDigits: digits });
  };
  const r = (key: string, options?: Record<string, unknown>) => t(`onboarding.recap.${key}`, options);
  const hasPace = pace > 0;

  return (
    <StepFrame
      stepKey="recap"
      direction={direction}
      eyebrow={eyebrow}
      title={r("title")}
      description={hasPace ? r("description") : r("noSample")}
      back={{ label: r("back"), onClick: onBack }}
      primary={{ label: r("next"), onClick: onNext }}
      side={
        <div className="pz-recap-chart" data-empty={hasPace ? undefined : "true"}>
          <div className="pz-recap-bars">
            {hasPace ? (
              <>
                <RecapBar label={r("speechBar")} value={number(pace)} height={barHeight(pace, pace, typingSpeed)} tone="ink" />
                <RecapBar
                  label={r("typingBar")}
                  value={number(typingSpeed)}
                  height={barHeight(typingSpeed, pace, typingSpeed)}
                  tone="light"
                />
              </>
            ) : (
              <>
                <div className="pz-recap-bar" data-tone="placeholder-outline">
                  <span className="pz-recap-bar-fill" style={{ height: "30%" }} />
                </div>
                <div className="pz-recap-bar" data-tone="placeholder">
                  <span className="pz-recap-bar-fill" style={{ height: "20%" }} />
                </div>
              </>
            )}
          </div>
          {hasPace && <p className="pz-recap-ratio">{r("ratio", { value: number(pace / typingSpeed, 1) })}</p>}
        </div>
      }
    >
      {hasPace && (
        <div className="pz-recap-figures">
          <div className="pz-recap-figure">
            <span className="pz-recap-figure-label">{r("rate")}</span>
            <span className="pz-recap-figure-value">
              {number(pace)} <small>{r("rateUnit")}</small>
            </span>
          </div>
          <div className="pz-recap-figure">
            <span className="pz-recap-figure-label">{r("saving")}</span>
            <span className="pz-recap-figure-value">
              {number(saving)} <small>{r("minutesWeek")}</small>
            </span>
          </div>
        </div>
      )}
      {hasPace && (
        <div className="pz-recap-sliders">
          <label className="pz-recap-slider">
            <span>{r("typingRate", { w: number(typingSpeed) })}</span>
            <input
              type="range"
              min={TYPING_SPEED.min}
              max={TYPING_SPEED.max}
              step={TYPING_SPEED.step}
              value={typingSpeed}
              onChange={(e) => setTypingSpeed(Number(e.currentTarget.value))}
            />
          </label>
          <label className="pz-recap-slider">
            <span>
              {r("typingTime")}: {number(typingMinutes)} {r("minutesDay")}
            </span>
            <input
              type="range"
              min={TYPING_MINUTES.min}
              max={TYPING_MINUTES.max}
              step={TYPING_MINUTES.step}
              value={typingMinutes}
              onChange={(e) => setTypingMinutes(Number(e.currentTarget.value))}
            />
          </label>
          <p className="pz-recap-note">{r("estimateNote")}</p>
        </div>
      )}
    </StepFrame>
  );
}

function RecapBar({ label, value, height, tone }: { label: string; value: string; height: number; tone: "ink" | "light" }) {
  return (
    <div className="pz-recap-bar" data-tone={tone}>
      <span className="pz-recap-bar-value">{value}</span>
      <span className="pz-recap-bar-fill" style={{ height: `${height}%` }} />
      <span className="pz-recap-bar-label">{label}</span>
    </div>
  );
}
