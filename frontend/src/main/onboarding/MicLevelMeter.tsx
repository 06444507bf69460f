import { useTranslation } from "react-i18next";
import { CLIPPING_PEAK, litBars, METER_BARS } from "./micLevelTest";

export type MeterTone = "ink" | "warn" | "error";

export interface MeterBar {
  lit: boolean;
  /** Height in per cent of the row. */
  height: number;
  tone: MeterTone | null;
}

/** The bars of the level meter for a level and peak. */
export function meterBars(levelDb: number, peak: number, running: boolean, count = METER_BARS): MeterBar[] {
  const lit = litBars(levelDb, running, count);
  const clipping = peak >= CLIPPING_PEAK;
  return Array.from({ length: count }, (_, i) => {
    if (i >= lit) return { lit: false, height: 18, tone: null };
    const position = i + 1;
    const height = position % 4 === 2 ? 100 : position % 3 === 1 ? 80 : 62;
    const tone: MeterTone = clipping ? "error" : i >= count - 3 ? "warn" : "ink";
    return { lit: true, height, tone };
  });
}

/** The meter's value for assistive technology: whole dBFS from −60 to 0. */
export function meterValue(levelDb: number, running: boolean): number {
  const db = running && Number.isFinite(levelDb) ? levelDb : -60;
  return Math.round(Math.min(0, Math.max(-60, db)));
}

/** The microphone level meter: 32 thin bars over a −60 … 0 dB scale. */
export function MicLevelMeter({ levelDb, peak, running }: { levelDb: number; peak: number; running: boolean }) {
  const { t } = useTranslation();
  const value = meterValue(levelDb, running);
  return (
    <div className="pz-mic-meter" data-running={running ? "true" : "false"}>
      <div
        className="pz-mic-meter-bars"
        role="meter"
        aria-label={t("onboarding.micTest.meterLabel")}
        aria-valuemin={-60}
        aria-valuemax={0}
        aria-valuenow={value}
        aria-valuetext={`${value} dBFS`}
      >
        {meterBars(levelDb, peak, running).map((bar, i) => (
          <span
            key={i}
            className="pz-mic-meter-bar"
            data-lit={bar.lit ? "true" : "false"}
            data-tone={bar.tone ?? undefined}
            style={{ height: `${bar.height}%` }}
          />
        ))}
      </div>
      <div className="pz-mic-meter-scale" aria-hidden="true">
        <span>−60</span>
        <span>−30</span>
        <span>0 dB</span>
      </div>
    </div>
  );
}
