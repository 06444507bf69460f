/**
 * The history view: the dictations kept on this device, newest first, grouped by day, with search,
 * range and density, copy, compare with the raw recognition, adding a misheard word to the user
 * dictionary, deleting, clearing, the text export and the controls of kept recordings. The shell
 * owns the records; this view reads the retention and the kept audio itself.
 */
import { useCallback, useEffect, useMemo, useRef, useState, type KeyboardEvent, type MouseEvent, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import {
  Check,
  Copy,
  Download,
  FileAudio,
  GitCompare,
  History as HistoryIcon,
  Play,
  RotateCw,
  Search,
  Square,
  Trash2,
  BookPlus,
  X,
} from "lucide-react";
import { ConfirmDialog, IconCrossfade, Modal, SegmentedControl, useToast } from "../components";
import { Subscriptions } from "../listeners";
import {
  AUDIO_HISTORY_CHANGED_EVENT,
  HISTORY_RETENTION_CHANGED_EVENT,
  HISTORY_UPDATED_EVENT,
  audioExportFileName,
  deleteAudio,
  exportAudio,
  getAudio,
  getRetention,
  indexAudioByHistoryId,
  listAudio,
  normaliseRetentionDays,
  retryAudio,
  type HistoryAudioItem,
  type HistoryRecord,
  type RetentionDays,
} from "../services/history";
import {
  addDictionaryWord,
  buildUserDictionary,
  dedupeEntries,
  getUserDictionary,
  saveUserDictionary,
  splitAliasText,
  type UserDictionary,
} from "../services/dictionary";
import { downloadBlob } from "../services/download";
import { createLogger, errorText } from "../../shared/logger";
import { useSpinnerState } from "../../shared/viewAids";
import {
  PAGE_SIZE,
  characterDiff,
  dayTotals,
  filterRecords,
  formatClock,
  formatDayHeading,
  formatDuration,
  groupByDay,
  historyExportFileName,
  historyExportText,
  keptRecords,
  readDensity,
  relativeDay,
  wordTotal,
  writeDensity,
  type Density,
  type HistoryRange,
} from "./history/historyModel";
import { recordingPlayer, usePlayingRecording } from "./history/recordingPlayer";
import "../../styles/history.css";

const log = createLogger("MemoryPanel");

export const COPIED_MS = 1600;
export const REVEAL_MARGIN_PX = 160;
export const ADD_WORD_SELECTION_LIMIT = 40;

export interface HistoryViewProps {
  records: readonly HistoryRecord[];
  onClear: () => Promise<void>;
  onDelete: (id: string) => Promise<void>;
  /** The user dictionary changed from a history entry (replaces the shell's copy, unsaved). */
  onDictionaryUpdated: (userDictionary: unknown) => void;
}

interface AddWordState {
  open: boolean;
  term: string;
  aliases: string;
  busy: boolean;
}

const RANGES: HistoryRange[] = ["all", "today", "7d", "30d"];
const RANGE_LABELS: Record<HistoryRange, string> = {
  all: "memory.rangeAll",
  today: "memory.rangeToday",
  "7d": "memory.range7d",
  "30d": "memory.range30d",
};

function pageSelection(): string {
  try {
    return window.getSelection()?.toString() ?? "";
  } catch {
    return "";
  }
}

function safeStorage(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

/** The nearest scrolling ancestor, the root of the reveal watch (the page when none). */
function scrollParent(element: HTMLElement): HTMLElement | null {
  for (let node = element.parentElement; node; node = node.parentElement) {
    const overflow = getComputedStyle(node).overflowY;
    if (overflow === "auto" || overflow === "scroll") return node;
  }
  return null;
}

const stop = (handler: () => void) => (event: MouseEvent) => {
  event.stopPropagation();
  handler();
};

export function HistoryView({ records, onClear, onDelete, onDictionaryUpdated }: HistoryViewProps) {
  const { t, i18n } = useTranslation();
  const { showToast } = useToast();

  const [retention, setRetention] = useState<RetentionDays>(null);
  const [audio, setAudio] = useState<Map<string, HistoryAudioItem>>(() => new Map());
  const [range, setRange] = useState<HistoryRange>("all");
  const [density, setDensityState] = useState<Density>(() => readDensity(safeStorage()));
  const [visible, setVisible] = useState(PAGE_SIZE);
  const [query, setQuery] = useState("");
  const [expanded, setExpanded] = useState<Set<string>>(() => new Set());
  const [copied, setCopied] = useState<string | null>(null);
  const [pendingDelete, setPendingDelete] = useState<HistoryRecord | null>(null);
  const [compare, setCompare] = useState<HistoryRecord | null>(null);
  const [addWord, setAddWord] = useState<AddWordState>({ open: false, term: "", aliases: "", busy: false });
  const [clearState, setClearState] = useState({ open: false, busy: false });
  const [audioDelete, setAudioDelete] = useState<{ record: HistoryRecord | null; busy: boolean }>({ record: null, busy: false });
  const [retrying, setRetrying] = useState<Set<string>>(() => new Set());
  const playing = usePlayingRecording();

  const copyTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const closed = useRef(false);
  const addWordBusy = useRef(false);
  const onDictionaryUpdatedRef = useRef(onDictionaryUpdated);
  onDictionaryUpdatedRef.current = onDictionaryUpdated;

  const reloadAudio = useCallback(() => {
    listAudio().then((items) => {
      if (!closed.current) setAudio(indexAudioByHistoryId(items));
    });
  }, []);

  // Opening: retention and its changes, the kept audio and what changes it; closing ends them all.
  useEffect(() => {
    closed.current = false;
    const subscriptions = new Subscriptions(log);
    getRetention().then((days) => {
      if (!closed.current) setRetention(days);
    });
    subscriptions.onWindow(HISTORY_RETENTION_CHANGED_EVENT, (event) => {
      const detail = (event as CustomEvent<{ days?: unknown } | undefined>).detail;
      setRetention(normaliseRetentionDays(detail?.days));
    });
    subscriptions.onWindow(AUDIO_HISTORY_CHANGED_EVENT, reloadAudio);
    subscriptions.onWindow(HISTORY_UPDATED_EVENT, reloadAudio);
    return () => {
      closed.current = true;
      subscriptions.close();
      clearTimeout(copyTimer.current);
      recordingPlayer.stop();
    };
  }, [reloadAudio]);

  useEffect(reloadAudio, [records, reloadAudio]);

  const now = Date.now();
  const kept = useMemo(() => keptRecords(records, retention, Date.now()), [records, retention]);
  const filtered = useMemo(() => filterRecords(kept, range, query, Date.now()), [kept, range, query]);
  const totalWords = useMemo(() => wordTotal(filtered), [filtered]);
  const totals = useMemo(() => dayTotals(filtered), [filtered]);
  const rendered = useMemo(() => filtered.slice(0, visible), [filtered, visible]);
  const groups = useMemo(() => groupByDay(rendered), [rendered]);
  const remaining = filtered.length - rendered.length;

  useEffect(() => setVisible(PAGE_SIZE), [query, range]);

  const reveal = useCallback(() => {
    setVisible((n) => Math.min(n + PAGE_SIZE, filtered.length));
  }, [filtered.length]);

  // The reveal watch: the load-more container coming within 160 px of the visible area.
  const sentinel = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const element = sentinel.current;
    if (!element || remaining <= 0 || typeof IntersectionObserver === "undefined") return;
    const observer = new IntersectionObserver(
      (entries) => {
        if (entries.some((e) => e.isIntersecting)) reveal();
      },
      { root: scrollParent(element), rootMargin: `${REVEAL_MARGIN_PX}px` },
    );
    observer.observe(element);
    return () => observer.disconnect();
  }, [remaining, visible, reveal]);

  const setDensity = (value: Density) => {
    setDensityState(value);
    writeDensity(safeStorage(), value);
  };

  const copy = async (text: string, key: string) => {
    try {
      await navigator.clipboard.writeText(text);
      if (closed.current) return;
      setCopied(key);
      clearTimeout(copyTimer.current);
      copyTimer.current = setTimeout(() => setCopied(null), COPIED_MS);
    } catch (error) {
      log.error(`Failed to copy: ${errorText(error)}`);
    }
  };

  const toggle = (id: string) => {
    if (pageSelection() !== "") return;
    setExpanded((set) => {
      const next = new Set(set);
      if (next.has(id)) next.delete(id);
      else next.add(id);
      return next;
    });
  };

  const exportText = () => {
    if (filtered.length === 0) return;
    const blob = new Blob([historyExportText(filtered)], { type: "text/plain;charset=utf-8" });
    downloadBlob(blob, historyExportFileName(Date.now()));
    showToast({ type: "success", title: t("memory.exported", { count: filtered.length }) });
  };

  const confirmClear = async () => {
    setClearState({ open: true, busy: true });
    try {
      await onClear();
      if (closed.current) return;
      setClearState({ open: false, busy: false });
      setExpanded(new Set());
      setVisible(PAGE_SIZE);
    } catch (error) {
      log.error(`Failed to clear history: ${errorText(error)}`);
      if (closed.current) return;
      showToast({ type: "error", title: t("memory.clearFailed") });
      setClearState((s) => ({ ...s, busy: false }));
    }
  };

  const openAddWord = () => {
    const selection = pageSelection().trim();
    const length = Array.from(selection).length;
    const term = length >= 1 && length <= ADD_WORD_SELECTION_LIMIT ? selection : "";
    setAddWord({ open: true, term, aliases: "", busy: false });
  };

  const submitAddWord = async () => {
    const term = addWord.term.trim();
    if (term === "" || addWordBusy.current) return;
    addWordBusy.current = true;
    setAddWord((s) => ({ ...s, busy: true }));
    try {
      const aliases = splitAliasText(addWord.aliases, term);
      const stored = await getUserDictionary();
      const entries = dedupeEntries(addDictionaryWord(stored.entries, term, aliases));
      const record: UserDictionary = buildUserDictionary(entries, stored.threshold);
      await saveUserDictionary(record);
      onDictionaryUpdatedRef.current(record);
      if (!closed.current) {
        setAddWord({ open: false, term: "", aliases: "", busy: false });
        showToast({ type: "success", title: t("memory.addWordSaved", { word: term }) });
      }
    } catch (error) {
      log.error(`Failed to add dictionary word from history: ${errorText(error)}`);
      if (!closed.current) {
        showToast({ type: "error", title: t("dictionary.saveError") });
        setAddWord((s) => ({ ...s, busy: false }));
      }
    } finally {
      addWordBusy.current = false;
    }
  };

  const recordingFailed = (error: unknown) =>
    showToast({ type: "error", title: t("memory.recording.failed"), description: errorText(error) });

  const togglePlay = (record: HistoryRecord) => {
    if (playing === record.id) {
      recordingPlayer.stop();
      return;
    }
    recordingPlayer.play(record.id, () => getAudio(record.id)).catch((error) => {
      log.error(`Failed to play recording: ${errorText(error)}`);
      if (!closed.current) recordingFailed(error);
    });
  };

  const retry = async (record: HistoryRecord) => {
    if (retrying.has(record.id)) return;
    setRetrying((s) => new Set(s).add(record.id));
    try {
      await retryAudio(record.id);
      if (!closed.current) showToast({ type: "success", title: t("memory.recording.retryDone") });
    } catch (error) {
      log.error(`Failed to recognise the recording again: ${errorText(error)}`);
      if (!closed.current) showToast({ type: "error", title: t("memory.recording.retryFailed"), description: errorText(error) });
    } finally {
      if (!closed.current)
        setRetrying((s) => {
          const next = new Set(s);
          next.delete(record.id);
          return next;
        });
    }
  };

  const exportRecording = async (record: HistoryRecord) => {
    try {
      const path = await exportAudio(record.id, audioExportFileName(record.timestamp));
      if (path && !closed.current) showToast({ type: "success", title: t("memory.recording.exported") });
    } catch (error) {
      log.error(`Failed to export recording: ${errorText(error)}`);
      if (!closed.current) recordingFailed(error);
    }
  };

  const confirmAudioDelete = async () => {
    const record = audioDelete.record;
    if (!record) return;
    setAudioDelete({ record, busy: true });
    if (recordingPlayer.playing === record.id) recordingPlayer.stop();
    try {
      await deleteAudio(record.id);
    } catch (error) {
      log.error(`Failed to delete recording: ${errorText(error)}`);
      if (!closed.current) recordingFailed(error);
    }
    if (!closed.current) setAudioDelete({ record: null, busy: false });
  };

  const rowActions = (record: HistoryRecord, labelled: boolean): ReactNode => {
    const item = audio.get(record.id);
    const isCopied = copied === record.id;
    return (
      <>
        {item && (
          <RecordingControls
            labelled={labelled}
            playing={playing === record.id}
            retrying={retrying.has(record.id)}
            onPlay={() => togglePlay(record)}
            onRetry={() => void retry(record)}
            onExport={() => void exportRecording(record)}
            onDelete={() => setAudioDelete({ record, busy: false })}
          />
        )}
        <ActionButton
          labelled={labelled}
          label={isCopied ? t("memory.copied") : t("memory.copy")}
          icon={<IconCrossfade active={isCopied} idleIcon={<Copy size={14} />} activeIcon={<Check size={14} />} size={14} />}
          onClick={() => void copy(record.content, record.id)}
        />
        {record.rawContent !== undefined && (
          <ActionButton labelled={labelled} label={t("memory.compareOriginal")} icon={<GitCompare size={14} />} onClick={() => setCompare(record)} />
        )}
        <ActionButton labelled={labelled} label={t("memory.addWord")} icon={<BookPlus size={14} />} onClick={openAddWord} />
        <ActionButton
          labelled={labelled}
          danger
          label={t("memory.delete")}
          icon={<Trash2 size={14} />}
          onClick={() => setPendingDelete(record)}
        />
      </>
    );
  };

  const meta = (record: HistoryRecord) =>
    `${t("memory.words", { count: record.wordCount || 0 })} · ${formatDuration(record.duration)}`;

  const dayHeading = (day: string) => {
    const relative = relativeDay(day, now);
    if (relative === "today") return t("memory.today");
    if (relative === "yesterday") return t("memory.yesterday");
    return formatDayHeading(day, i18n.language);
  };

  const filtersSet = query !== "" || range !== "all";

  return (
    <section className="pz-view pz-history" data-view="memory" aria-label={t("memory.title")}>
      <header className="pz-view-header pz-history-header">
        <div className="pz-history-title-row">
          <h1 className="pz-view-title">{t("memory.title")}</h1>
          {kept.length > 0 && (
            <span className="pz-history-badge">{t("memory.summaryBadge", { count: filtered.length, words: totalWords })}</span>
          )}
          <span className="pz-history-spacer" />
          <button type="button" className="pz-btn pz-btn-secondary" disabled={filtered.length === 0} onClick={exportText}>
            <Download size={14} aria-hidden="true" />
            {t("memory.export")}
          </button>
          <button
            type="button"
            className="pz-btn pz-btn-secondary"
            disabled={kept.length === 0}
            onClick={() => setClearState({ open: true, busy: false })}
          >
            <Trash2 size={14} aria-hidden="true" />
            {t("memory.clear")}
          </button>
        </div>
        <p className="pz-view-subtitle">{t("memory.subtitle")}</p>
        {retention !== null && <p className="pz-history-retention">{t("memory.retentionNote", { count: retention })}</p>}
      </header>

      {kept.length > 0 && (
        <div className="pz-history-filters">
          <div className="pz-history-search">
            <Search size={14} aria-hidden="true" />
            <input
              type="search"
              value={query}
              placeholder={t("memory.searchPlaceholder")}
              aria-label={t("memory.searchPlaceholder")}
              onChange={(e) => setQuery(e.target.value)}
            />
            {query !== "" && (
              <button type="button" className="pz-icon-btn" aria-label={t("memory.clearSearch")} onClick={() => setQuery("")}>
                <X size={14} aria-hidden="true" />
              </button>
            )}
          </div>
          <div className="pz-history-ranges" role="group">
            {RANGES.map((r) => (
              <button
                key={r}
                type="button"
                className="pz-history-chip"
                aria-pressed={range === r}
                onClick={() => setRange(r)}
              >
                {t(RANGE_LABELS[r])}
              </button>
            ))}
          </div>
          <SegmentedControl
            size="small"
            value={String(density)}
            onChange={(id) => setDensity(id === "2" ? 2 : 1)}
            options={[
              { id: "1", label: t("memory.densityCompact") },
              { id: "2", label: t("memory.densityComfy") },
            ]}
          />
        </div>
      )}

      {rendered.length === 0 ? (
        filtersSet ? (
          <div className="pz-history-empty">
            <p>{t("memory.noSearchMatch")}</p>
            <button
              type="button"
              className="pz-btn pz-btn-secondary"
              onClick={() => {
                setQuery("");
                setRange("all");
              }}
            >
              {t("memory.resetFilters")}
            </button>
          </div>
        ) : (
          <div className="pz-history-empty">
            <HistoryIcon size={40} aria-hidden="true" className="pz-history-empty-art" />
            <p className="pz-history-empty-title">{t("memory.noRecords")}</p>
            <p>{t("memory.noRecordsHint")}</p>
          </div>
        )
      ) : (
        <div className="pz-history-days">
          {groups.map((group) => {
            const total = totals.get(group.day) ?? { count: 0, words: 0 };
            return (
              <section key={group.day} className="pz-history-day" aria-label={dayHeading(group.day)} data-day={group.day}>
                <h2 className="pz-history-day-head">
                  <span>{dayHeading(group.day)}</span>
                  <span className="pz-history-day-total">{t("memory.daySummary", { count: total.count, words: total.words })}</span>
                </h2>
                {group.records.map((record) => {
                  const isExpanded = expanded.has(record.id);
                  const item = audio.get(record.id);
                  const clamp = isExpanded ? undefined : density;
                  return (
                    <article
                      key={record.id}
                      className="pz-history-row"
                      data-id={record.id}
                      data-expanded={isExpanded ? "true" : "false"}
                      tabIndex={0}
                      aria-expanded={isExpanded}
                      onClick={() => toggle(record.id)}
                      onKeyDown={(e: KeyboardEvent) => {
                        if (e.target === e.currentTarget && (e.key === "Enter" || e.key === " ")) {
                          e.preventDefault();
                          toggle(record.id);
                        }
                      }}
                    >
                      <time className="pz-history-time" dateTime={new Date(record.timestamp).toISOString()}>
                        {formatClock(record.timestamp)}
                      </time>
                      <div className="pz-history-body">
                        <p className="pz-history-content" data-clamp={clamp}>
                          {record.content}
                        </p>
                        {item?.retryText && (
                          <div className="pz-history-retry">
                            <div className="pz-history-retry-head">
                              <span>{t("memory.recording.retryLabel")}</span>
                              <ActionButton
                                labelled={false}
                                label={copied === `retry-${record.id}` ? t("memory.copied") : t("memory.copy")}
                                icon={
                                  <IconCrossfade
                                    active={copied === `retry-${record.id}`}
                                    idleIcon={<Copy size={12} />}
                                    activeIcon={<Check size={12} />}
                                    size={12}
                                  />
                                }
                                onClick={() => void copy(item.retryText ?? "", `retry-${record.id}`)}
                              />
                            </div>
                            <p className="pz-history-content" data-clamp={clamp}>
                              {item.retryText}
                            </p>
                          </div>
                        )}
                        {isExpanded && (
                          <footer className="pz-history-footer">
                            <span className="pz-history-meta">{meta(record)}</span>
                            <div className="pz-history-actions">{rowActions(record, true)}</div>
                          </footer>
                        )}
                      </div>
                      {!isExpanded && (
                        <>
                          <span className="pz-history-meta pz-history-meta-collapsed">{meta(record)}</span>
                          <div className="pz-history-hover-bar">{rowActions(record, false)}</div>
                        </>
                      )}
                    </article>
                  );
                })}
              </section>
            );
          })}
          <div ref={sentinel} className="pz-history-more">
            {remaining > 0 ? (
              <button type="button" className="pz-btn pz-btn-secondary" onClick={reveal}>
                {t("memory.loadMore", { remaining })}
              </button>
            ) : (
              <p className="pz-history-all">{t("memory.allLoaded", { count: filtered.length })}</p>
            )}
          </div>
        </div>
      )}

      <ConfirmDialog
        isOpen={clearState.open}
        variant="danger"
        busy={clearState.busy}
        title={t("memory.confirmClear")}
        message={t("memory.confirmClearDesc")}
        confirmText={t("memory.confirm")}
        cancelText={t("memory.cancel")}
        onConfirm={() => void confirmClear()}
        onCancel={() => {
          if (!clearState.busy) setClearState({ open: false, busy: false });
        }}
      />
      <ConfirmDialog
        isOpen={pendingDelete !== null}
        variant="danger"
        title={t("memory.confirmDelete")}
        message={t("memory.confirmDeleteDesc")}
        confirmText={t("memory.deleteConfirm")}
        cancelText={t("memory.cancel")}
        onConfirm={() => {
          const record = pendingDelete;
          setPendingDelete(null);
          if (record) onDelete(record.id).catch((error) => log.error(`Failed to delete history record: ${errorText(error)}`));
        }}
        onCancel={() => setPendingDelete(null)}
      />
      <ConfirmDialog
        isOpen={audioDelete.record !== null}
        variant="danger"
        busy={audioDelete.busy}
        title={t("memory.recording.confirmDeleteTitle", { defaultValue: "仅删除录音文件？" })}
        message={t("memory.recording.confirmDeleteDesc", {
          defaultValue: "将删除这条历史关联的本地原始录音文件，已识别的文字记录仍会保留。此操作不可恢复。",
        })}
        confirmText={t("memory.recording.delete")}
        cancelText={t("memory.cancel")}
        onConfirm={() => void confirmAudioDelete()}
        onCancel={() => {
          if (!audioDelete.busy) setAudioDelete({ record: null, busy: false });
        }}
      />
      <CompareDialog
        record={compare}
        copied={copied}
        onCopy={(text, key) => void copy(text, key)}
        onAddWord={openAddWord}
        onClose={() => setCompare(null)}
      />
      <AddWordDialog
        state={addWord}
        onChange={(patch) => setAddWord((s) => ({ ...s, ...patch }))}
        onSubmit={() => void submitAddWord()}
        onClose={() => {
          if (!addWordBusy.current) setAddWord({ open: false, term: "", aliases: "", busy: false });
        }}
      />
    </section>
  );
}

function ActionButton({
  labelled,
  label,
  icon,
  danger = false,
  pressed,
  disabled = false,
  onClick,
}: {
  labelled: boolean;
  label: string;
  icon: ReactNode;
  danger?: boolean;
  pressed?: boolean;
  disabled?: boolean;
  onClick: () => void;
}) {
  return (
    <button
      type="button"
      className={labelled ? "pz-history-action" : "pz-icon-btn pz-history-icon-action"}
      data-danger={danger ? "true" : undefined}
      aria-label={labelled ? undefined : label}
      title={labelled ? undefined : label}
      aria-pressed={pressed}
      disabled={disabled}
      onClick={stop(onClick)}
    >
      <span aria-hidden="true" className="pz-history-action-icon">
        {icon}
      </span>
      {labelled && <span>{label}</span>}
    </button>
  );
}

function RecordingControls({
  labelled,
  playing,
  retrying,
  onPlay,
  onRetry,
  onExport,
  onDelete,
}: {
  labelled: boolean;
  playing: boolean;
  retrying: boolean;
  onPlay: () => void;
  onRetry: () => void;
  onExport: () => void;
  onDelete: () => void;
}) {
  const { t } = useTranslation();
  const spinner = useSpinnerState(retrying);
  return (
    <>
      <ActionButton
        labelled={labelled}
        pressed={playing}
        label={playing ? t("memory.recording.stop") : t("memory.recording.play")}
        icon={<IconCrossfade active={playing} idleIcon={<Play size={14} />} activeIcon={<Square size={14} />} size={14} />}
        onClick={onPlay}
      />
      <ActionButton
        labelled={labelled}
        disabled={retrying}
        label={retrying ? t("memory.recording.retrying") : t("memory.recording.retry")}
        icon={
          <span
            className="pz-history-spin"
            data-spinning={spinner.spinning ? "true" : "false"}
            onAnimationIteration={spinner.onAnimationIteration}
          >
            <RotateCw size={14} />
          </span>
        }
        onClick={onRetry}
      />
      <ActionButton labelled={labelled} label={t("memory.recording.export")} icon={<FileAudio size={14} />} onClick={onExport} />
      <ActionButton labelled={labelled} danger label={t("memory.recording.delete")} icon={<Trash2 size={14} />} onClick={onDelete} />
    </>
  );
}

function CompareDialog({
  record,
  copied,
  onCopy,
  onAddWord,
  onClose,
}: {
  record: HistoryRecord | null;
  copied: string | null;
  onCopy: (text: string, key: string) => void;
  onAddWord: () => void;
  onClose: () => void;
}) {
  const { t } = useTranslation();
  const shown = useRef<HistoryRecord | null>(null);
  if (record) shown.current = record;
  const r = shown.current;
  const pieces = useMemo(() => (r?.rawContent !== undefined ? characterDiff(r.rawContent, r.content) : []), [r]);
  if (!r) return null;
  const copyButton = (text: string, key: string) => (
    <button type="button" className="pz-history-action" onClick={() => onCopy(text, key)}>
      <IconCrossfade active={copied === key} idleIcon={<Copy size={14} />} activeIcon={<Check size={14} />} size={14} />
      <span>{copied === key ? t("memory.copied") : t("memory.copy")}</span>
    </button>
  );
  return (
    <Modal
      open={record !== null}
      onClose={onClose}
      labelledBy="pz-history-compare-title"
      maxWidth={880}
      panelClassName="pz-history-compare"
      panelStyle={{ maxHeight: "80vh" }}
    >
      <div className="pz-history-compare-head">
        <h2 id="pz-history-compare-title" className="pz-confirm-title">
          {t("memory.compareTitle")}
        </h2>
        <span className="pz-history-spacer" />
        <button type="button" className="pz-history-action" onClick={onAddWord}>
          <BookPlus size={14} aria-hidden="true" />
          <span>{t("memory.addWord")}</span>
        </button>
        <button type="button" className="pz-icon-btn" aria-label={t("common.close")} onClick={onClose}>
          <X size={16} aria-hidden="true" />
        </button>
      </div>
      <div className="pz-history-compare-columns">
        <section aria-label={t("memory.originalText")}>
          <div className="pz-history-compare-col-head">
            <h3>{t("memory.originalText")}</h3>
            {copyButton(r.rawContent ?? "", "compare-raw")}
          </div>
          <p className="pz-history-compare-text">{r.rawContent}</p>
        </section>
        <section aria-label={t("memory.polishedText")}>
          <div className="pz-history-compare-col-head">
            <h3>{t("memory.polishedText")}</h3>
            {copyButton(r.content, "compare-polished")}
          </div>
          <p className="pz-history-compare-text">{r.content}</p>
        </section>
      </div>
      <h3 className="pz-history-diff-title">{t("memory.diffHighlight")}</h3>
      <p className="pz-history-diff" data-testid="history-diff">
        {pieces.map((piece, index) =>
          piece.kind === "removed" ? (
            <del key={index}>{piece.text}</del>
          ) : piece.kind === "added" ? (
            <ins key={index}>{piece.text}</ins>
          ) : (
            <span key={index}>{piece.text}</span>
          ),
        )}
      </p>
    </Modal>
  );
}

function AddWordDialog({
  state,
  onChange,
  onSubmit,
  onClose,
}: {
  state: AddWordState;
  onChange: (patch: Partial<AddWordState>) => void;
  onSubmit: () => void;
  onClose: () => void;
}) {
  const { t } = useTranslation();
  const termInput = useRef<HTMLInputElement>(null);

  useEffect(() => {
    if (!state.open) return;
    const frame = requestAnimationFrame(() => termInput.current?.focus());
    return () => cancelAnimationFrame(frame);
  }, [state.open]);

  return (
    <Modal open={state.open} onClose={onClose} busy={state.busy} labelledBy="pz-history-add-word-title" maxWidth={420}>
      <form
        className="pz-history-add-word"
        onSubmit={(e) => {
          e.preventDefault();
          onSubmit();
        }}
      >
        <h2 id="pz-history-add-word-title" className="pz-confirm-title">
          {t("memory.addWordTitle")}
        </h2>
        <label className="pz-history-field">
          <span>{t("memory.addWordTerm")}</span>
          <input
            ref={termInput}
            required
            value={state.term}
            placeholder="Pelzan"
            onChange={(e) => onChange({ term: e.target.value })}
          />
        </label>
        <label className="pz-history-field">
          <span>{t("memory.addWordAlias")}</span>
          <input
            value={state.aliases}
            placeholder={t("memory.addWordAliasHint")}
            onChange={(e) => onChange({ aliases: e.target.value })}
          />
        </label>
        <div className="pz-confirm-actions">
          <button type="button" className="pz-btn pz-btn-secondary" disabled={state.busy} onClick={onClose}>
            {t("memory.cancel")}
          </button>
          <button type="submit" className="pz-btn pz-btn-primary" disabled={state.busy || state.term.trim() === ""}>
            {t("common.confirm")}
          </button>
        </div>
      </form>
    </Modal>
  );
}
