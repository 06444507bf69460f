import { AlertTriangle } from "lucide-react";
import { useCallback, useEffect, useMemo, useRef, useState, type KeyboardEvent } from "react";
import { useTranslation } from "react-i18next";
import { metrics } from "../../shared/commands";
import { createLogger, errorText } from "../../shared/logger";
import { usePresenceState, useTweenedNumber } from "../../shared/viewAids";
import { Collapsible } from "../components";
import type { BuiltInMissing, DownloadStates } from "../downloads/modelDownloads";
import { ACTIVITY_DAYS, buildActivityGrid, GRID_WEEKS, weekdayLabels, type DayActivity } from "../home/activityGrid";
import { DayDiaryCard } from "../home/DayDiaryCard";
import { OnboardingFlow } from "../onboarding/OnboardingFlow";
import type { SceneEntry } from "../services/config";
import { getDailyActivity, getFullStats, HISTORY_UPDATED_EVENT, stepDateByKey, type HistoryStats } from "../services/history";
import "../../styles/home.css";
import { formatNumber } from "../../i18n/format";

const log = createLogger("Home");

/** The diary card stays mounted this long after closing, so that it can animate away. */
export const DIARY_CLOSE_MS = 220;

export interface HomeViewProps {
  scenes: readonly SceneEntry[];
  globalModelConfig: unknown;
  downloadStates: DownloadStates;
  /** Set when the shipped model is missing and nothing can be downloaded in its place. */
  builtInMissing?: BuiltInMissing | null;
  tutorialCompleted: boolean;
  onNavigateToSettings: () => void;
  /** Downloads (or activates) the built-in model, announced with a toast. */
  onEnsureAsrModel: () => void;
  onTutorialComplete: () => void;
  onGlobalModelConfigChange: (globalModelConfig: unknown) => void;
}

const NO_STATS: HistoryStats = { totalDuration: 0, totalWords: 0, totalCount: 0, todayCount: 0, activeDays: 0 };

const finiteOr0 = (value: unknown) => (typeof value === "number" && Number.isFinite(value) ? value : 0);

function rapportOf(answer: unknown): number | null {
  const value = (answer as { last30?: { rapport?: unknown } } | null)?.last30?.rapport;
  return typeof value === "number" && Number.isFinite(value) ? Math.min(1, Math.max(0, value)) : null;
}

/** The home page: usage figures, the activity grid, the day diary; the onboarding on first run. */
export function HomeView({ scenes, builtInMissing = null, tutorialCompleted, onTutorialComplete }: HomeViewProps) {
  const { t, i18n } = useTranslation();
  const [stats, setStats] = useState<HistoryStats>(NO_STATS);
  const [activity, setActivity] = useState<DayActivity[]>([]);
  const [rapport, setRapport] = useState<number | null>(null);
  const [selected, setSelected] = useState<string | null>(null);
  const [lastSelected, setLastSelected] = useState<string | null>(null);
  const [focused, setFocused] = useState<string | null>(null);
  const [onboardingDone, setOnboardingDone] = useState(false);
  const tiles = useRef(new Map<string, HTMLButtonElement>());

  const load = useCallback(() => {
    // An answer that is not a record shows as zeros, like a failed one.
    void getFullStats().then((answer) => setStats(answer && typeof answer === "object" ? answer : NO_STATS));
    void getDailyActivity<DayActivity>(ACTIVITY_DAYS).then(setActivity);
    metrics().then(
      (answer) => setRapport(rapportOf(answer)),
      (error) => log.warn(`pelzan_metrics unavailable: ${errorText(error)}`),
    );
  }, []);

  useEffect(() => {
    load();
    const onUpdated = () => {
      log.info("Received history-updated event, refreshing stats");
      load();
    };
    window.addEventListener(HISTORY_UPDATED_EVENT, onUpdated);
    return () => window.removeEventListener(HISTORY_UPDATED_EVENT, onUpdated);
  }, [load]);

  const grid = useMemo(() => buildActivityGrid(activity, new Date(), i18n.language), [activity, i18n.language]);

  // A selected day that lost its dictations is deselected.
  useEffect(() => {
    if (selected !== null && !grid.activeDates.includes(selected)) setSelected(null);
  }, [grid, selected]);

  const presence = usePresenceState(selected !== null, DIARY_CLOSE_MS);
  const cardDate = selected ?? lastSelected;
  const select = (date: string) => {
    setSelected((current) => (current === date ? null : date));
    setLastSelected(date);
  };
  const closeDiary = () => {
    const date = selected;
    setSelected(null);
    if (date) tiles.current.get(date)?.focus();
  };

  const tabStop = focused !== null && grid.activeDates.includes(focused) ? focused : (grid.activeDates.at(-1) ?? null);
  const onGridKey = (event: KeyboardEvent<HTMLDivElement>) => {
    if (event.key === "Escape") {
      if (selected !== null) {
        event.preventDefault();
        closeDiary();
      }
      return;
    }
    const current = (event.target as HTMLElement).closest<HTMLElement>("[data-date]")?.dataset.date ?? focused;
    const next = stepDateByKey(grid.activeDates, current, event.key);
    if (next === null) return;
    event.preventDefault();
    setFocused(next);
    tiles.current.get(next)?.focus();
  };

  const showOnboarding = scenes.length > 0 && tutorialCompleted !== true && !onboardingDone;
  const summary =
    grid.activeDays > 0
      ? t("home.heatmapSummary", { weeks: GRID_WEEKS, days: grid.activeDays, streak: grid.streak })
      : t("home.heatmapEmpty");
  const cellCount = (date: string) => grid.weeks.flat().find((c) => c.date === date)?.count ?? 0;

  return (
    <section className="pz-view pz-home" data-view="home" aria-label={t("home.heroTitle")}>
      <header className="pz-home-hero">
        <h1 className="pz-home-title">{t("home.heroTitle")}</h1>
        <p className="pz-home-tagline">{t("app.tagline")}</p>
      </header>

      {builtInMissing && (
        <div className="pz-home-notice" role="status" data-notice="built-in-missing">
          <AlertTriangle size={18} aria-hidden="true" className="pz-home-notice-icon" />
          <div className="pz-home-notice-body">
            <p className="pz-home-notice-title">{t("download.builtInMissingTitle")}</p>
            <p className="pz-home-notice-text">{t("download.builtInMissing")}</p>
            {builtInMissing.architecture !== "" && (
              <p className="pz-home-notice-detail">
                {t("download.notOnThisPlatform", { architecture: builtInMissing.architecture })}
              </p>
            )}
          </div>
        </div>
      )}

      <Figures stats={stats} rapport={rapport} streak={grid.streak} />

      <section className="pz-home-activity" aria-labelledby="pz-home-activity-title">
        <header className="pz-home-activity-head">
          <div>
            <h2 id="pz-home-activity-title" className="pz-home-activity-title">
              {t("home.heatmapTitle")}
            </h2>
            <p className="pz-home-range">
              {grid.startDateLabel} – {t("home.heatmapToday")} {grid.todayDateLabel}
            </p>
          </div>
          <p className="pz-home-summary">{summary}</p>
        </header>
        {grid.activeDays > 0 && (
          <p className="pz-home-privacy" id="pz-home-diary-privacy">
            {t("home.diary.privacy")}
          </p>
        )}
        <div className="pz-heatmap">
          <div className="pz-heatmap-months" aria-hidden="true">
            {grid.monthLabels.map((label, i) => (
              <span key={i}>{label}</span>
            ))}
          </div>
          <div className="pz-heatmap-body">
            <div className="pz-heatmap-weekdays" aria-hidden="true">
              {weekdayLabels(i18n.language).map((label, i) => (
                <span key={i}>{label}</span>
              ))}
            </div>
            <div
              className="pz-heatmap-grid"
              role="group"
              aria-label={[t("home.heatmapTitle"), summary, t("home.diary.gridHint")].join(". ")}
              onKeyDown={onGridKey}
            >
              {grid.weeks.map((week, w) => (
                <div key={w} className="pz-heatmap-week">
                  {week.map((cell) => {
                    const cellText = t("home.heatmapCell", { date: cell.date, count: cell.count });
                    if (cell.future) return <span key={cell.date} className="pz-heat-tile" data-future="true" title={cell.date} />;
                    if (cell.count === 0) return <span key={cell.date} className="pz-heat-tile" data-level={0} title={cellText} />;
                    return (
                      <button
                        key={cell.date}
                        type="button"
                        ref={(el) => {
                          if (el) tiles.current.set(cell.date, el);
                          else tiles.current.delete(cell.date);
                        }}
                        className="pz-heat-tile"
                        data-date={cell.date}
                        data-level={cell.level}
                        aria-pressed={selected === cell.date}
                        aria-label={cellText}
                        aria-describedby="pz-home-diary-privacy"
                        title={`${cellText} · ${t("home.diary.cellHint")}`}
                        tabIndex={cell.date === tabStop ? 0 : -1}
                        onFocus={() => setFocused(cell.date)}
                        onClick={() => select(cell.date)}
                      />
                    );
                  })}
                </div>
              ))}
            </div>
          </div>
          <div className="pz-heatmap-legend" aria-hidden="true">
            <span>{t("home.heatmapLess")}</span>
            {[0, 1, 2, 3, 4].map((level) => (
              <span key={level} className="pz-heat-tile pz-heat-tile--legend" data-level={level} />
            ))}
            <span>{t("home.heatmapMore")}</span>
          </div>
        </div>
        <Collapsible open={selected !== null && presence.state === "open"}>
          {presence.mounted && cardDate !== null && (
            <DayDiaryCard
              key={cardDate}
              date={cardDate}
              count={cellCount(cardDate)}
              open={selected === cardDate}
              onClose={closeDiary}
            />
          )}
        </Collapsible>
      </section>

      {showOnboarding && (
        <OnboardingFlow
          onComplete={() => {
            setOnboardingDone(true);
            onTutorialComplete();
          }}
        />
      )}
    </section>
  );
}

function Figure({ label, value, unit, dot }: { label: string; value: string; unit?: string; dot?: boolean }) {
  return (
    <div className="pz-home-figure">
      <span className="pz-home-figure-label">
        {dot && <span className="pz-home-figure-dot" aria-hidden="true" />}
        {label}
      </span>
      <span className="pz-home-figure-value">
        {value}
        {unit ? <small>{unit}</small> : null}
      </span>
    </div>
  );
}

/** The five usage figures, counting up when they change. */
function Figures({ stats, rapport, streak }: { stats: HistoryStats; rapport: number | null; streak: number }) {
  const { t, i18n } = useTranslation();
  const rapportValue = useTweenedNumber(rapport === null ? 0 : Math.round(rapport * 100));
  const today = useTweenedNumber(finiteOr0(stats.todayCount));
  const words = useTweenedNumber(finiteOr0(stats.totalWords));
  const minutes = useTweenedNumber(Math.floor(finiteOr0(stats.totalDuration) / 60));
  const days = useTweenedNumber(streak);
  const grouped = (value: number) => {
    return formatNumber(value, i18n.language);
  };
  return (
    <div className="pz-home-figures" role="group" aria-label={t("home.usageTitle")}>
      <Figure label={t("home.rapportTitle")} dot value={rapport === null ? "—" : `${rapportValue}`} unit={rapport === null ? undefined : "%"} />
      <Figure label={t("home.todayDictations")} value={String(today)} unit={t("home.todayUnit")} />
      <Figure label={t("memory.statsWords")} value={grouped(words)} />
      <Figure label={t("memory.statsDuration")} value={String(minutes)} unit={t("home.minutesUnit")} />
      <Figure label={t("home.streakDays")} value={String(days)} unit={t("home.daysUnit")} />
    </div>
  );
}
