import { RefreshCw, X } from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { useSpinnerState } from "../../shared/viewAids";
import {
  createDiaryRequestToken,
  diaryErrorMessage,
  getDayDiary,
  HISTORY_UPDATED_EVENT,
  loadOrGenerateDayDiary,
  truncateDiarySummary,
  type DayDiary,
} from "../services/history";
import { parseDateKey } from "./activityGrid";
import { formatDateTime } from "../../i18n/format";

export interface DayDiaryCardProps {
  date: string;
  /** The tile's count, shown until the diary gives its own. */
  count: number;
  open: boolean;
  onClose: () => void;
}

/** The date as the interface language writes it: short month, day and short weekday. */
export function diaryDateLabel(date: string, language: string): string {
  const day = parseDateKey(date);
  if (!day) return date;
  return formatDateTime(day, { month: "short", day: "numeric", weekday: "short" }, language) || date;
}

const hasSummary = (diary: DayDiary | null) => typeof diary?.summary === "string" && diary.summary.trim() !== "";

/**
 * The diary of one day. Opening runs Generate: the stored diary, written first when the day has
 * records and no summary yet. A history change re-reads it (after a running Generate, never
 * starting a new one); closing drops every answer still on its way.
 */
export function DayDiaryCard({ date, count, open, onClose }: DayDiaryCardProps) {
  const { t, i18n } = useTranslation();
  const token = useRef(createDiaryRequestToken()).current;
  const [diary, setDiary] = useState<DayDiary | null>(null);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<{ key: string; detail?: string } | null>(null);
  const generating = useRef(false);
  const rereadPending = useRef(false);
  const language = useRef(i18n.language);
  language.current = i18n.language;

  const reread = useCallback(async () => {
    const number = token.begin(date);
    try {
      const answer = await getDayDiary(date);
      if (!token.isCurrent(number, date)) return;
      setDiary(answer);
      setError(null);
    } catch (failure) {
      if (!token.isCurrent(number, date)) return;
      setDiary(null);
      setError(diaryErrorMessage(failure));
    }
  }, [date, token]);

  const generate = useCallback(async () => {
    generating.current = true;
    const number = token.begin(date);
    setLoading(true);
    setError(null);
    try {
      const answer = await loadOrGenerateDayDiary(date, language.current);
      if (token.isCurrent(number, date)) setDiary(answer);
    } catch (failure) {
      if (token.isCurrent(number, date)) setError(diaryErrorMessage(failure));
    } finally {
      if (token.isCurrent(number, date)) {
        generating.current = false;
        setLoading(false);
        if (rereadPending.current) {
          rereadPending.current = false;
          void reread();
        }
      }
    }
  }, [date, reread, token]);

  useEffect(() => {
    if (!open) {
      token.reset();
      generating.current = false;
      rereadPending.current = false;
      return;
    }
    void generate();
    const onHistoryUpdated = () => {
      if (generating.current) rereadPending.current = true;
      else void reread();
    };
    window.addEventListener(HISTORY_UPDATED_EVENT, onHistoryUpdated);
    return () => {
      window.removeEventListener(HISTORY_UPDATED_EVENT, onHistoryUpdated);
      token.reset();
    };
  }, [open, generate, reread, token]);

  const spinner = useSpinnerState(loading);
  const shownCount = typeof diary?.count === "number" && Number.isFinite(diary.count) ? diary.count : count;
  const summary = hasSummary(diary);

  let body;
  if (loading) {
    body = (
      <div className="pz-diary-loading">
        <p className="pz-diary-breathing">{t("home.diary.loading")}</p>
        <span className="pz-diary-skeleton" />
        <span className="pz-diary-skeleton pz-diary-skeleton--short" />
      </div>
    );
  } else if (error) {
    body = (
      <div className="pz-diary-error" role="alert">
        <p>{t(error.key)}</p>
        {error.detail && <p className="pz-diary-error-detail">{error.detail}</p>}
      </div>
    );
  } else if (summary) {
    body = <p className="pz-diary-summary">{truncateDiarySummary(diary!.summary)}</p>;
  } else {
    body = <p className="pz-diary-muted">{shownCount === 0 ? t("home.diary.noText") : t("home.diary.stale")}</p>;
  }

  return (
    <article className="pz-diary-card" data-date={date} aria-label={diaryDateLabel(date, i18n.language)}>
      <header className="pz-diary-head">
        <h2 className="pz-diary-title">
          <span>{diaryDateLabel(date, i18n.language)}</span>
          <span className="pz-diary-count">{t("home.diary.dictations", { count: shownCount })}</span>
          <RefreshCw
            size={13}
            aria-hidden="true"
            className={spinner.spinning ? "pz-diary-refresh pz-spin" : "pz-diary-refresh"}
            onAnimationIteration={spinner.onAnimationIteration}
          />
        </h2>
        <button type="button" className="pz-diary-close" aria-label={t("home.diary.close")} title={t("home.diary.close")} onClick={onClose}>
          <X size={14} aria-hidden="true" />
        </button>
      </header>
      <div className="pz-diary-body" aria-live="polite">
        {body}
      </div>
      {!loading && shownCount > 0 && !summary && (
        <div className="pz-diary-actions">
          <button
            type="button"
            className="pz-diary-action"
            onClick={() => void generate()}
          >
            {error ? t("home.diary.retry") : t("home.diary.update")}
          </button>
        </div>
      )}
    </article>
  );
}
