/**
 * The user dictionary editor: a list view (quick add, search, filters, delete), a bulk text view
 * that saves itself, the switch for learning from the user's own corrections and the import of a
 * word-list file. Every save merges with what the native side holds now, so changes made elsewhere
 * since the last save (history, memory, automatic learning) are kept.
 */
import { useCallback, useEffect, useMemo, useRef, useState, type ChangeEvent } from "react";
import { useTranslation } from "react-i18next";
import { Search, Trash2, Upload, X } from "lucide-react";
import {
  LoadingPill,
  Modal,
  SaveState,
  SegmentedControl,
  SettingsRow,
  Switch,
  dispatchSettingsUpdated,
  useToast,
  type SaveStateValue,
} from "../components";
import type { LoadedConfig } from "../services/config";
import {
  DEFAULT_DICTIONARY_THRESHOLD,
  IMPORT_FILE_LIMIT_BYTES,
  addDictionaryWord,
  buildUserDictionary,
  dedupeEntries,
  dictionaryEntries,
  dictionaryThreshold,
  formatDictionaryText,
  getUserDictionary,
  mergeDictionary,
  parseDictionaryText,
  planWordListImport,
  saveUserDictionary,
  wordKey,
  type DictionaryEntry,
  type ImportPreview,
} from "../services/dictionary";
import { getSettings, memoryList, setSettings } from "../../shared/commands";
import { createLogger, errorText } from "../../shared/logger";
import { useTweenedNumber } from "../../shared/viewAids";
import "../../styles/dictionary.css";

const log = createLogger("SettingsDictionary");

export const AUTOSAVE_DELAY_MS = 1000;
export const SAVED_DISPLAY_MS = 1500;
export const LIST_PAGE = 200;
const SEARCH_SHOWN_ABOVE = 5;
const ADDED_SAMPLE = 8;
const REJECTED_SAMPLE = 10;

type Mode = "list" | "bulk";
type Filter = "all" | "learned" | "manual";

export interface DictionaryEditorProps {
  config: LoadedConfig;
  onSave: (config: LoadedConfig) => void;
  /** Shown inside a page that has its own heading (always so where the editor is used). */
  embedded?: boolean;
}

interface MemoryTerm {
  text?: unknown;
  status?: unknown;
  aliases?: unknown;
}

function learnedKeys(items: unknown): Set<string> {
  const keys = new Set<string>();
  if (!Array.isArray(items)) return keys;
  for (const item of items as MemoryTerm[]) {
    if (!item || typeof item.text !== "string" || item.status !== "approved") continue;
    if (!Array.isArray(item.aliases) || item.aliases.length === 0) continue;
    keys.add(wordKey(item.text));
  }
  return keys;
}

export function DictionaryEditor({ config, onSave, embedded = true }: DictionaryEditorProps) {
  const { t } = useTranslation();
  const { showToast } = useToast();

  const initialEntries = useMemo(() => dictionaryEntries(config.userDictionary), []); // eslint-disable-line react-hooks/exhaustive-deps
  const [text, setTextState] = useState(() => formatDictionaryText(initialEntries));
  const [mode, setMode] = useState<Mode>("list");
  const [filter, setFilter] = useState<Filter>("all");
  const [search, setSearch] = useState("");
  const [quickAdd, setQuickAdd] = useState("");
  const [limit, setLimit] = useState(LIST_PAGE);
  const [learned, setLearned] = useState<Set<string>>(() => new Set());
  const [autoLearn, setAutoLearn] = useState<boolean | null>(null);
  const [saveState, setSaveState] = useState<SaveStateValue>("idle");
  const [error, setError] = useState<string | null>(null);
  const [shake, setShake] = useState(0);
  const [preview, setPreview] = useState<ImportPreview | null>(null);
  const [importBusy, setImportBusy] = useState(false);

  const textRef = useRef(text);
  const baseRef = useRef<DictionaryEntry[]>(initialEntries);
  const dirtyRef = useRef(false);
  const autosaveTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const savedTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const closedRef = useRef(false);
  const configRef = useRef(config);
  configRef.current = config;
  const onSaveRef = useRef(onSave);
  onSaveRef.current = onSave;
  const saveCounter = useRef(0);
  const appliedSave = useRef(0);
  const fileInput = useRef<HTMLInputElement>(null);

  const setText = useCallback((value: string) => {
    textRef.current = value;
    if (!closedRef.current) setTextState(value);
  }, []);

  const cancelAutosave = () => {
    clearTimeout(autosaveTimer.current);
    autosaveTimer.current = undefined;
  };

  const save = useCallback(
    async (saving: string): Promise<boolean> => {
      const number = ++saveCounter.current;
      clearTimeout(savedTimer.current);
      if (!closedRef.current) setSaveState("saving");
      const parsed = parseDictionaryText(saving);
      const local = dedupeEntries(parsed);
      const removed = parsed.length - local.length;
      if (removed > 0) showToast({ type: "info", title: t("dictionary.dedupToast", { count: removed }) });
      try {
        let remote: DictionaryEntry[];
        let threshold: number | undefined;
        try {
          const stored = await getUserDictionary();
          remote = stored.entries;
          threshold = dictionaryThreshold(stored);
        } catch (readError) {
          log.warn(`get_user_dictionary failed, merging with cached config: ${errorText(readError)}`);
          remote = dictionaryEntries(configRef.current.userDictionary);
        }
        threshold ??= dictionaryThreshold(configRef.current.userDictionary) ?? DEFAULT_DICTIONARY_THRESHOLD;
        const merged = mergeDictionary(baseRef.current, local, remote);
        const record = buildUserDictionary(merged, threshold);
        await saveUserDictionary(record);
        // A save begun later and already applied holds this one's text too: its result stands.
        if (number < appliedSave.current) return true;
        appliedSave.current = number;
        baseRef.current = merged;
        if (textRef.current === saving && record.rawText !== saving) setText(record.rawText);
        onSaveRef.current({ ...configRef.current, userDictionary: record });
        if (!closedRef.current) {
          setError(null);
          setSaveState("saved");
          savedTimer.current = setTimeout(() => setSaveState("idle"), SAVED_DISPLAY_MS);
        }
        return true;
      } catch (saveError) {
        log.error(`Failed to save dictionary: ${errorText(saveError)}`);
        if (textRef.current === saving) dirtyRef.current = true;
        if (!closedRef.current) {
          setSaveState("idle");
          setError(t("dictionary.saveError"));
          setShake((n) => n + 1);
        }
        return false;
      }
    },
    [setText, showToast, t],
  );

  const flush = useCallback(() => {
    cancelAutosave();
    if (!dirtyRef.current) return;
    dirtyRef.current = false;
    void save(textRef.current);
  }, [save]);

  /** The list view's actions: the new entries replace the text and are saved at once. */
  const commit = useCallback(
    (entries: DictionaryEntry[]) => {
      cancelAutosave();
      const next = formatDictionaryText(entries);
      setText(next);
      dirtyRef.current = false;
      return save(next);
    },
    [save, setText],
  );

  // Opening: learned terms, the auto-learn preference, the repair of a disabled non-empty record.
  useEffect(() => {
    closedRef.current = false;
    memoryList<unknown>("term", null).then(
      (items) => {
        if (!closedRef.current) setLearned(learnedKeys(items));
      },
      (e) => log.warn(`Failed to load learned terms: ${errorText(e)}`),
    );
    getSettings().then(
      (settings) => {
        if (!closedRef.current) setAutoLearn(settings?.autoLearnEdits !== false);
      },
      (e) => {
        log.warn(`Failed to read settings: ${errorText(e)}`);
        if (!closedRef.current) setAutoLearn(true);
      },
    );
    const stored = configRef.current.userDictionary as { enabled?: unknown } | undefined;
    if (initialEntries.length > 0 && stored?.enabled !== true) void save(textRef.current);
    return () => {
      // Closing flushes a pending edit; what finishes afterwards changes nothing on screen.
      closedRef.current = true;
      clearTimeout(savedTimer.current);
      flush();
    };
  }, []); // eslint-disable-line react-hooks/exhaustive-deps

  // Outside changes are taken only while nothing is unsaved; otherwise the next save merges them.
  useEffect(() => {
    const incoming = dictionaryEntries(config.userDictionary);
    const incomingText = formatDictionaryText(incoming);
    const baseText = formatDictionaryText(baseRef.current);
    if (incomingText === baseText) return;
    if (dirtyRef.current || autosaveTimer.current !== undefined || textRef.current !== baseText) return;
    baseRef.current = incoming;
    setText(incomingText);
  }, [config.userDictionary, setText]);

  const onBulkChange = (value: string) => {
    setText(value);
    dirtyRef.current = true;
    cancelAutosave();
    autosaveTimer.current = setTimeout(() => {
      autosaveTimer.current = undefined;
      flush();
    }, AUTOSAVE_DELAY_MS);
  };

  const changeMode = (next: string) => {
    flush();
    setMode(next as Mode);
  };

  const parsed = useMemo(() => parseDictionaryText(text), [text]);
  const entries = useMemo(() => dedupeEntries(parsed), [parsed]);
  const shownCount = useTweenedNumber(parsed.length);

  const matching = useMemo(() => {
    const query = search.trim().toLowerCase();
    return entries.filter((e) => {
      const isLearned = learned.has(wordKey(e.word));
      if (filter === "learned" && !isLearned) return false;
      if (filter === "manual" && isLearned) return false;
      if (query === "") return true;
      return e.word.toLowerCase().includes(query) || (e.aliases ?? []).some((a) => a.toLowerCase().includes(query));
    });
  }, [entries, learned, filter, search]);

  useEffect(() => setLimit(LIST_PAGE), [search, filter]);

  const onQuickAdd = () => {
    const input = quickAdd.trim();
    if (input === "") return;
    let next = dedupeEntries(parseDictionaryText(textRef.current));
    for (const entry of parseDictionaryText(input)) next = addDictionaryWord(next, entry.word, entry.aliases ?? []);
    setQuickAdd("");
    void commit(dedupeEntries(next));
  };

  const onDelete = (word: string) => {
    const key = wordKey(word);
    void commit(dedupeEntries(parseDictionaryText(textRef.current)).filter((e) => wordKey(e.word) !== key));
  };

  const onToggleAutoLearn = async (value: boolean) => {
    const previous = autoLearn ?? true;
    setAutoLearn(value);
    try {
      const settings = await getSettings();
      const answer = await setSettings({ ...settings, autoLearnEdits: value });
      const stored = answer && typeof answer.autoLearnEdits === "boolean" ? answer.autoLearnEdits : value;
      if (!closedRef.current) setAutoLearn(stored);
      dispatchSettingsUpdated();
    } catch (e) {
      log.error(`Failed to save autoLearnEdits: ${errorText(e)}`);
      if (!closedRef.current) setAutoLearn(previous);
    }
  };

  const onFileChosen = async (event: ChangeEvent<HTMLInputElement>) => {
    const input = event.currentTarget;
    const file = input.files?.[0];
    // Reset so that the same file can be chosen again.
    input.value = "";
    if (!file) return;
    if (file.size > IMPORT_FILE_LIMIT_BYTES) {
      showToast({ type: "error", title: t("dictionary.import.tooLarge") });
      return;
    }
    let content: string;
    try {
      content = await file.text();
    } catch (e) {
      log.error(`Failed to read CSV: ${errorText(e)}`);
      showToast({ type: "error", title: t("dictionary.import.readError") });
      return;
    }
    if (closedRef.current) return;
    setPreview(planWordListImport(content, dedupeEntries(parseDictionaryText(textRef.current))));
  };

  const onConfirmImport = async () => {
    if (!preview || importBusy) return;
    setImportBusy(true);
    const count = preview.added.length + preview.updated.length;
    const ok = await commit(preview.result);
    if (closedRef.current) return;
    if (ok) showToast({ type: "success", title: t("dictionary.import.done", { count }) });
    setImportBusy(false);
    setPreview(null);
  };

  const visible = matching.slice(0, limit);
  const remaining = matching.length - visible.length;
  const showSearch = entries.length > SEARCH_SHOWN_ABOVE || search !== "";

  return (
    <div className="pz-dict" data-embedded={embedded ? "true" : undefined}>
      {error && (
        <div key={shake} className="pz-dict-error" role="alert" data-shake="true">
          {error}
        </div>
      )}

      <SettingsRow title={t("dictionary.autoLearnTitle")} desc={t("dictionary.autoLearnDesc")}>
        {autoLearn === null ? (
          <LoadingPill />
        ) : (
          <Switch label={t("dictionary.autoLearnTitle")} on={autoLearn} onChange={(v) => void onToggleAutoLearn(v)} />
        )}
      </SettingsRow>

      <div className="pz-dict-toolbar">
        <SegmentedControl
          value={mode}
          onChange={changeMode}
          size="small"
          options={[
            { id: "list", label: t("dictionary.viewList") },
            { id: "bulk", label: t("dictionary.viewBulk") },
          ]}
        />
      </div>

      {mode === "list" ? (
        <div className="pz-dict-list-view">
          <form
            className="pz-dict-quick-add"
            onSubmit={(e) => {
              e.preventDefault();
              onQuickAdd();
            }}
          >
            <input
              className="pz-input"
              value={quickAdd}
              placeholder={t("dictionary.quickAddPlaceholder")}
              aria-label={t("dictionary.quickAddPlaceholder")}
              onChange={(e) => setQuickAdd(e.target.value)}
            />
            <button type="submit" className="pz-btn pz-btn-primary" disabled={quickAdd.trim() === ""}>
              {t("dictionary.quickAddBtn")}
            </button>
          </form>
          <div className="pz-dict-filters">
            <SegmentedControl
              value={filter}
              onChange={(id) => setFilter(id as Filter)}
              size="small"
              options={[
                { id: "all", label: t("dictionary.filterAll") },
                { id: "learned", label: t("dictionary.filterLearned") },
                { id: "manual", label: t("dictionary.filterManual") },
              ]}
            />
            {showSearch && (
              <div className="pz-dict-search">
                <Search size={14} aria-hidden="true" />
                <input
                  type="search"
                  value={search}
                  placeholder={t("dictionary.searchPlaceholder")}
                  aria-label={t("dictionary.searchPlaceholder")}
                  onChange={(e) => setSearch(e.target.value)}
                />
                {search !== "" && (
                  <button type="button" className="pz-icon-btn" aria-label={t("memory.clearSearch")} onClick={() => setSearch("")}>
                    <X size={14} aria-hidden="true" />
                  </button>
                )}
              </div>
            )}
          </div>
          <div className="pz-dict-rows" style={{ maxHeight: 340 }}>
            {visible.length === 0 ? (
              <p className="pz-dict-empty">
                {search.trim() !== "" ? t("dictionary.emptySearch") : t("dictionary.placeholder").split("\n")[0]}
              </p>
            ) : (
              <ul className="pz-dict-list" aria-label={t("dictionary.wordList")}>
                {visible.map((entry) => (
                  <li key={wordKey(entry.word)} className="pz-dict-row" data-word={entry.word}>
                    <span className="pz-dict-word">{entry.word}</span>
                    {(entry.aliases ?? []).map((alias) => (
                      <span key={alias} className="pz-dict-chip">
                        {alias}
                      </span>
                    ))}
                    {learned.has(wordKey(entry.word)) && <span className="pz-dict-badge">{t("dictionary.learnedBadge")}</span>}
                    <button
                      type="button"
                      className="pz-icon-btn pz-dict-delete"
                      aria-label={`${t("memory.delete")} ${entry.word}`}
                      onClick={() => onDelete(entry.word)}
                    >
                      <Trash2 size={14} aria-hidden="true" />
                    </button>
                  </li>
                ))}
              </ul>
            )}
            {remaining > 0 && (
              <button type="button" className="pz-btn pz-btn-secondary pz-dict-more" onClick={() => setLimit((n) => n + LIST_PAGE)}>
                {t("dictionary.showMore", { remaining })}
              </button>
            )}
          </div>
        </div>
      ) : (
        <div className="pz-dict-bulk">
          <div className="pz-dict-bulk-head">
            <strong>{t("dictionary.wordList")}</strong>
            <span>{`${t("dictionary.wordListDesc")} · ${t("dictionary.autoHint")}`}</span>
          </div>
          <textarea
            className="pz-input pz-dict-textarea"
            rows={8}
            value={text}
            placeholder={t("dictionary.placeholder")}
            aria-label={t("dictionary.wordList")}
            onChange={(e) => onBulkChange(e.target.value)}
            onBlur={flush}
          />
        </div>
      )}

      <div className="pz-dict-footer">
        <span className="pz-dict-count" data-count={parsed.length}>
          {t("dictionary.totalWords", { count: shownCount })}
        </span>
        <SaveState state={saveState} savingLabel={t("common.saving")} savedLabel={t("common.saved")} />
        <span className="pz-dict-footer-spacer" />
        <input
          ref={fileInput}
          type="file"
          hidden
          data-testid="dictionary-import-file"
          accept=".csv,.tsv,.txt,text/csv,text/plain"
          onChange={(e) => void onFileChosen(e)}
        />
        <button
          type="button"
          className="pz-btn pz-btn-secondary"
          title={t("dictionary.import.hint")}
          onClick={() => fileInput.current?.click()}
        >
          <Upload size={14} aria-hidden="true" />
          {t("dictionary.import.button")}
        </button>
      </div>

      <ImportPreviewDialog
        preview={preview}
        busy={importBusy}
        onCancel={() => {
          if (!importBusy) setPreview(null);
        }}
        onConfirm={() => void onConfirmImport()}
      />
    </div>
  );
}

function ImportPreviewDialog({
  preview,
  busy,
  onCancel,
  onConfirm,
}: {
  preview: ImportPreview | null;
  busy: boolean;
  onCancel: () => void;
  onConfirm: () => void;
}) {
  const { t } = useTranslation();
  const cancelRef = useRef<HTMLButtonElement>(null);
  const open = preview !== null;
  // Keep the last preview on screen while the dialog animates out.
  const shown = useRef<ImportPreview | null>(null);
  if (preview) shown.current = preview;
  const p = shown.current;

  useEffect(() => {
    if (!open) return;
    const frame = requestAnimationFrame(() => cancelRef.current?.focus());
    return () => cancelAnimationFrame(frame);
  }, [open]);

  if (!p) return null;
  const count = p.added.length + p.updated.length;
  const sample = p.added.slice(0, ADDED_SAMPLE).map((e) => e.word).join("、") + (p.added.length > ADDED_SAMPLE ? " …" : "");
  return (
    <Modal open={open} onClose={onCancel} busy={busy} labelledBy="pz-dict-import-title" maxWidth={440}>
      <h2 id="pz-dict-import-title" className="pz-confirm-title">
        {t("dictionary.import.previewTitle")}
      </h2>
      <ul className="pz-dict-import-lines">
        <li>{t("dictionary.import.added", { count: p.added.length })}</li>
        {p.updated.length > 0 && <li>{t("dictionary.import.updated", { count: p.updated.length })}</li>}
        <li>{t("dictionary.import.duplicates", { count: p.duplicates })}</li>
        <li data-alert={p.rejected.length > 0 ? "true" : undefined}>
          {t("dictionary.import.rejected", { count: p.rejected.length })}
        </li>
        {p.truncated > 0 && <li data-alert="true">{t("dictionary.import.truncated", { count: p.truncated })}</li>}
      </ul>
      {p.added.length > 0 && <p className="pz-dict-import-sample">{sample}</p>}
      {p.rejected.length > 0 && (
        <p className="pz-dict-import-rejected">
          {`${t("dictionary.import.rejectedLines", {
            lines: p.rejected
              .slice(0, REJECTED_SAMPLE)
              .map((r) => r.line)
              .join(", "),
          })} ${t("dictionary.import.rejectedHint")}`}
        </p>
      )}
      <div className="pz-confirm-actions">
        <button ref={cancelRef} type="button" className="pz-btn pz-btn-secondary" disabled={busy} onClick={onCancel}>
          {t("common.cancel")}
        </button>
        <button type="button" className="pz-btn pz-btn-primary" disabled={busy || count === 0} onClick={onConfirm}>
          {t("dictionary.import.confirm", { count })}
        </button>
      </div>
    </Modal>
  );
}
