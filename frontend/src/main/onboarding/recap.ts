/** The results step's figures: dictation pace and the estimated weekly time saved. */
import { countWords } from "../dictation/rules";

export const PACE_MIN_SECONDS = 5;
export const TYPING_SPEED = { min: 10, max: 150, step: 5, initial: 45 } as const;
export const TYPING_MINUTES = { min: 5, max: 180, step: 5, initial: 30 } as const;

export interface Sample {
  rawText: string;
  durationSeconds: number;
}

/**
 * Words or characters per minute over the samples with text and a positive duration; 0 when
 * they hold less than 5 s of speech.
 */
export function dictationPace(samples: readonly Sample[]): number {
  let seconds = 0;
  let units = 0;
  for (const sample of samples) {
    if (typeof sample.rawText !== "string" || sample.rawText.trim() === "") continue;
    if (!Number.isFinite(sample.durationSeconds) || sample.durationSeconds <= 0) continue;
    seconds += sample.durationSeconds;
    units += countWords(sample.rawText);
  }
  return seconds >= PACE_MIN_SECONDS ? Math.round((units * 60) / seconds) : 0;
}

/** Minutes saved per five-day week when dictating instead of typing. */
export function weeklySaving(pace: number, typingSpeed: number, typingMinutes: number): number {
  if (!(pace > typingSpeed)) return 0;
  return Math.round(5 * typingMinutes * (1 - typingSpeed / pace));
}

/** A chart bar's height in per cent of the chart area. */
export function barHeight(value: number, pace: number, typingSpeed: number): number {
  const top = Math.max(pace, typingSpeed);
  return top > 0 ? Math.max(4, (85 * value) / top) : 4;
}
