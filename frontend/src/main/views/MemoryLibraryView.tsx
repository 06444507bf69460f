import { useCallback, useEffect, useRef, useState, type KeyboardEvent } from "react";
import { useTranslation } from "react-i18next";
import { Search, Upload } from "lucide-react";
import { lexiconImport, memoryAdd, memoryDelete, memoryList, memoryUpdate } from "../../shared/commands";
import { createLogger, errorText } from "../../shared/logger";
import { ConfirmDialog, SegmentedControl, Select, useToast, type SegmentedOption } from "../components";
import { Subscriptions } from "../listeners";
import { openFileDialog } from "../services/dialog";
import { ViewFrame } from "./ViewFrame";
import "../../styles/memory-library.css";

const log = createLogger("MemoryLibrary");

export interface MemoryLibraryViewProps {
  active: boolean;
}

export const MEMORY_KINDS = ["todo", "meeting", "memo", "idea", "term"] as const;
export type MemoryKind = (typeof MEMORY_KINDS)[number];
export type MemoryTab = "pending" | MemoryKind;
export const MEMORY_TABS: readonly MemoryTab[] = ["pending", ...MEMORY_KINDS];

/** The extensions the word-list import offers. */
export const WORD_LIST_EXTENSIONS = ["txt", "csv", "yaml", "yml", "dict"];

/** A memory item as the view reads it. */
export interface MemoryItem {
  id: string;
  kind: string;
  text: string;
  note: string | null;
  status: string;
  updatedAt: number;
  aliases: string[];
  hits: number;
  sourceApp: string | null;
}

interface ImportResult {
  added?: unknown;
  duplicates?: unknown;
  invalid?: unknown;
  truncated?: unknown;
}

/** Texts without a table entry: shown by interface language. */
const BUILT_IN = {
  deleteConfirmTitle: { zh: "删除这条记忆？", en: "Delete this memory?" },
  deleteConfirmBody: {
    zh: "删除后无法恢复，将从本机记忆库中永久移除。",
    en: "This item will be permanently removed from your memory library.",
  },
  kindLabel: { zh: "分类", en: "Category" },
} as const;

function count(value: unknown): number {
  return typeof value === "number" && Number.isFinite(value) && value > 0 ? value : 0;
}

function optionalText(value: unknown): string | null {
  return typeof value === "string" && value !== "" ? value : null;
}

/** The answer of the list command as items; entries without an id are left out. */
export function readMemoryItems(answer: unknown): MemoryItem[] {
  if (!Array.isArray(answer)) return [];
  const items: MemoryItem[] = [];
  for (const raw of answer) {
    if (raw === null || typeof raw !== "object") continue;
    const r = raw as Record<string, unknown>;
    if (typeof r.id !== "string" || r.id === "") continue;
    items.push({
      id: r.id,
      kind: typeof r.kind === "string" ? r.kind : "",
      text: typeof r.text === "string" ? r.text : "",
      note: optionalText(r.note),
      status: typeof r.status === "string" ? r.status : "pending",
      updatedAt: typeof r.updatedAt === "number" ? r.updatedAt : 0,
      aliases: Array.isArray(r.aliases) ? r.aliases.filter((a): a is string => typeof a === "string" && a !== "") : [],
      hits: count(r.hits),
      sourceApp: optionalText(r.sourceApp),
    });
  }
  return items;
}

/** The tab's count: pending items on `pending`, else the kind's items that are not rejected. */
export function tabCount(items: readonly MemoryItem[], tab: MemoryTab): number {
  if (tab === "pending") return items.filter((i) => i.status === "pending").length;
  return items.filter((i) => i.kind === tab && i.status !== "rejected").length;
}

/** The items the tab shows, in the answer's order. */
export function visibleItems(items: readonly MemoryItem[], tab: MemoryTab, showRejected: boolean): MemoryItem[] {
  if (tab === "pending") return items.filter((i) => i.status === "pending");
  return items.filter((i) => i.kind === tab && (showRejected || i.status !== "rejected"));
}

/** Month/day and two-digit hour:minute, in local time ("3/7 09:05"). */
export function memoryTime(ms: number): string {
  const d = new Date(ms);
  const pad = (n: number) => String(n).padStart(2, "0");
  return `${d.getMonth() + 1}/${d.getDate()} ${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

/** The memory library page: review, edit, add and import the items of the native memory store. */
export function MemoryLibraryView({ active }: MemoryLibraryViewProps) {
  const { t, i18n } = useTranslation();
  const { showToast } = useToast();
  const [items, setItems] = useState<MemoryItem[]>([]);
  const [tab, setTab] = useState<MemoryTab>("pending");
  const [query, setQuery] = useState("");
  const [showRejected, setShowRejected] = useState(false);
  const [addText, setAddText] = useState("");
  const [pendingDelete, setPendingDelete] = useState<MemoryItem | null>(null);
  const [deleting, setDeleting] = useState(false);
  const [importing, setImporting] = useState(false);

  const queryRef = useRef(query);
  queryRef.current = query;
  const loads = useRef(0);
  const live = useRef(true);
  const dialogOpen = useRef(false);

  const builtIn = (key: keyof typeof BUILT_IN) =>
    t(`pelzan.memory.${key}`, { defaultValue: i18n.language.startsWith("en") ? BUILT_IN[key].en : BUILT_IN[key].zh });

  const errorToast = useCallback(
    (error: unknown) => showToast({ type: "error", title: t("common.error"), description: errorText(error) }),
    [showToast, t],
  );

  const reload = useCallback(async () => {
    const number = ++loads.current;
    try {
      const answer = await memoryList<unknown>("all", queryRef.current);
      if (live.current && number === loads.current) setItems(readMemoryItems(answer));
    } catch (error) {
      // The last list stays.
      log.warn(`Failed to load memory: ${errorText(error)}`);
    }
  }, []);

  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  // Loaded on opening and on every change of the search text.
  useEffect(() => {
    if (active) void reload();
  }, [active, query, reload]);

  useEffect(() => {
    if (!active) return;
    const subscriptions = new Subscriptions(log);
    subscriptions.listen("pelzan-memory-changed", () => void reload());
    return () => subscriptions.close();
  }, [active, reload]);

  const update = useCallback(
    async (id: string, patch: Record<string, unknown>): Promise<boolean> => {
      try {
        await memoryUpdate(id, patch);
      } catch (error) {
        errorToast(error);
        return false;
      }
      await reload();
      return true;
    },
    [errorToast, reload],
  );

  const add = async () => {
    const text = addText.trim();
    if (text === "" || tab === "pending") return;
    try {
      await memoryAdd(tab, text);
    } catch (error) {
      errorToast(error);
      return;
    }
    if (live.current) setAddText("");
    await reload();
  };

  const importList = async () => {
    if (dialogOpen.current || importing) return;
    dialogOpen.current = true;
    let chosen: string | string[] | null;
    try {
      chosen = await openFileDialog({
        multiple: false,
        directory: false,
        filters: [{ name: t("pelzan.memory.importFilter"), extensions: WORD_LIST_EXTENSIONS }],
      });
    } catch (error) {
      errorToast(error);
      return;
    } finally {
      dialogOpen.current = false;
    }
    const path = Array.isArray(chosen) ? chosen[0] : chosen;
    if (typeof path !== "string" || path === "") return;
    setImporting(true);
    try {
      const result = (await lexiconImport<ImportResult>(path)) ?? {};
      const added = count(result.added);
      const skipped = count(result.duplicates) + count(result.invalid) + count(result.truncated);
      showToast({
        type: added > 0 ? "success" : "info",
        title: added > 0 ? t("pelzan.memory.importDone", { n: added }) : t("pelzan.memory.importNone"),
        description: skipped > 0 ? t("pelzan.memory.importSkipped", { n: skipped }) : undefined,
      });
      await reload();
    } catch (error) {
      errorToast(error);
    } finally {
      if (live.current) setImporting(false);
    }
  };

  const confirmDelete = async () => {
    const item = pendingDelete;
    if (!item || deleting) return;
    setDeleting(true);
    try {
      await memoryDelete(item.id);
    } catch (error) {
      errorToast(error);
      if (live.current) setDeleting(false);
      return;
    }
    if (live.current) {
      setDeleting(false);
      setPendingDelete(null);
    }
    await reload();
  };

  const tabs: SegmentedOption[] = MEMORY_TABS.map((id) => {
    const n = tabCount(items, id);
    return {
      id,
      label: id === "pending" ? t("pelzan.memory.pending") : t(`pelzan.memory.kind.${id}`),
      badge:
        n > 0 ? (
          <span className="pz-memory-count" data-tone={id === "pending" ? "amber" : undefined}>
            {n}
          </span>
        ) : undefined,
    };
  });

  const shown = visibleItems(items, tab, showRejected);
  const kindOptions = MEMORY_KINDS.map((kind) => ({ id: kind, name: t(`pelzan.memory.kind.${kind}`) }));

  const onAddKey = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key === "Enter" && !event.nativeEvent.isComposing) {
      event.preventDefault();
      void add();
    }
  };

  return (
    <ViewFrame view="library" title={t("pelzan.memory.title")} subtitle={t("pelzan.memory.subtitle")}>
      <p className="pz-memory-privacy">{t("pelzan.privacy.memory")}</p>
      <div className="pz-memory-toolbar">
        <SegmentedControl
          role="tablist"
          ariaLabel={t("pelzan.memory.title")}
          value={tab}
          options={tabs}
          onChange={(id) => setTab(id as MemoryTab)}
        />
        <label className="pz-memory-search">
          <Search size={14} aria-hidden="true" />
          <input
            type="search"
            value={query}
            placeholder={t("pelzan.memory.search")}
            aria-label={t("pelzan.memory.search")}
            onChange={(event) => setQuery(event.target.value)}
          />
        </label>
      </div>

      {tab !== "pending" && (
        <div className="pz-memory-actions-row">
          <div className="pz-memory-add">
            <input
              type="text"
              value={addText}
              placeholder={tab === "term" ? t("pelzan.memory.addTermPlaceholder") : t("pelzan.memory.addPlaceholder")}
              aria-label={tab === "term" ? t("pelzan.memory.addTermPlaceholder") : t("pelzan.memory.addPlaceholder")}
              onChange={(event) => setAddText(event.target.value)}
              onKeyDown={onAddKey}
            />
            <button type="button" className="pz-btn pz-btn-primary" disabled={addText.trim() === ""} onClick={() => void add()}>
              {t("pelzan.memory.add")}
            </button>
            {tab === "term" && (
              <button
                type="button"
                className="pz-btn pz-btn-secondary"
                title={t("pelzan.memory.importHint")}
                disabled={importing}
                onClick={() => void importList()}
              >
                <Upload size={14} aria-hidden="true" />
                {t("pelzan.memory.import")}
              </button>
            )}
          </div>
          <label className="pz-memory-rejected">
            <input type="checkbox" checked={showRejected} onChange={(event) => setShowRejected(event.target.checked)} />
            {t("pelzan.memory.showRejected")}
          </label>
        </div>
      )}

      {shown.length === 0 ? (
        <p className="pz-memory-empty">{tab === "pending" ? t("pelzan.memory.emptyPending") : t("pelzan.memory.empty")}</p>
      ) : (
        <ul className="pz-memory-list">
          {shown.map((item) => (
            <MemoryCard
              key={`${item.id}:${item.updatedAt}`}
              item={item}
              kindOptions={kindOptions}
              kindLabel={builtIn("kindLabel")}
              onUpdate={update}
              onDelete={() => setPendingDelete(item)}
            />
          ))}
        </ul>
      )}

      <ConfirmDialog
        isOpen={pendingDelete !== null}
        variant="danger"
        busy={deleting}
        title={builtIn("deleteConfirmTitle")}
        message={builtIn("deleteConfirmBody")}
        detail={pendingDelete ? <span className="pz-memory-delete-text">{pendingDelete.text}</span> : undefined}
        confirmText={t("pelzan.memory.delete")}
        onConfirm={() => void confirmDelete()}
        onCancel={() => {
          if (!deleting) setPendingDelete(null);
        }}
      />
    </ViewFrame>
  );
}

interface MemoryCardProps {
  item: MemoryItem;
  kindOptions: { id: string; name: string }[];
  kindLabel: string;
  onUpdate: (id: string, patch: Record<string, unknown>) => Promise<boolean>;
  onDelete: () => void;
}

/** One item; recreated by its parent whenever the item's `updatedAt` changes. */
function MemoryCard({ item, kindOptions, kindLabel, onUpdate, onDelete }: MemoryCardProps) {
  const { t } = useTranslation();
  const [editing, setEditing] = useState(false);
  const [text, setText] = useState(item.text);
  const [kind, setKind] = useState(item.kind);
  const [noteOpen, setNoteOpen] = useState(false);
  const [saving, setSaving] = useState(false);
  const live = useRef(true);
  const editButton = useRef<HTMLButtonElement>(null);
  const area = useRef<HTMLTextAreaElement>(null);
  // Entering edit mode puts the focus in the text; leaving it puts it back on "Edit".
  const focusAfter = useRef<"area" | "edit" | null>(null);
  useEffect(() => {
    const target = focusAfter.current;
    focusAfter.current = null;
    if (target === "area") area.current?.focus();
    else if (target === "edit") editButton.current?.focus();
  }, [editing]);
  useEffect(
    () => () => {
      live.current = false;
    },
    [],
  );

  const isTerm = item.kind === "term";
  const kindName = kindOptions.find((o) => o.id === item.kind)?.name ?? item.kind;
  const meta: { key: string; text: string; tone?: string }[] = [{ key: "time", text: memoryTime(item.updatedAt) }];
  if (isTerm && item.aliases.length > 0) {
    meta.push({ key: "aliases", text: t("pelzan.memory.correctedFrom", { list: item.aliases.join(" / ") }) });
  }
  if (isTerm && item.hits > 1) meta.push({ key: "hits", text: t("pelzan.memory.hits", { n: item.hits }) });
  if (item.sourceApp) meta.push({ key: "app", text: item.sourceApp });
  if (item.status === "rejected") meta.push({ key: "rejected", text: t("pelzan.memory.status.rejected"), tone: "red" });
  const hasNote = !isTerm && item.note !== null;

  const save = async () => {
    const trimmed = text.trim();
    if (trimmed === "" || saving) return;
    setSaving(true);
    const ok = await onUpdate(item.id, { text: trimmed, kind });
    if (!live.current) return;
    setSaving(false);
    if (ok) leaveEditing();
  };

  const leaveEditing = () => {
    focusAfter.current = "edit";
    setEditing(false);
  };

  const cancel = () => {
    setText(item.text);
    setKind(item.kind);
    leaveEditing();
  };

  return (
    <li className="pz-memory-card" data-status={item.status} data-kind={item.kind} data-item={item.id}>
      <div className="pz-memory-card-head">
        <span className="pz-memory-kind">{kindName}</span>
      </div>
      {editing ? (
        <div className="pz-memory-edit">
          <textarea
            ref={area}
            value={text}
            rows={isTerm ? 1 : 3}
            aria-label={t("pelzan.memory.edit")}
            onChange={(event) => setText(event.target.value)}
          />
          <div className="pz-memory-edit-row">
            <Select value={kind} options={kindOptions} size="small" ariaLabel={kindLabel} onChange={setKind} />
            <span className="pz-memory-edit-spacer" />
            <button type="button" className="pz-btn pz-btn-secondary" onClick={cancel}>
              {t("pelzan.common.cancel")}
            </button>
            <button
              type="button"
              className="pz-btn pz-btn-primary"
              disabled={saving || text.trim() === ""}
              onClick={() => void save()}
            >
              {t("pelzan.common.save")}
            </button>
          </div>
        </div>
      ) : (
        <p className="pz-memory-text">{item.text}</p>
      )}
      <div className="pz-memory-meta">
        {meta.map((m) => (
          <span key={m.key} className="pz-memory-meta-part" data-tone={m.tone}>
            {m.text}
          </span>
        ))}
        {hasNote && (
          <button type="button" className="pz-memory-link" aria-expanded={noteOpen} onClick={() => setNoteOpen((o) => !o)}>
            {noteOpen ? t("pelzan.memory.hideOriginal") : t("pelzan.memory.showOriginal")}
          </button>
        )}
      </div>
      {hasNote && noteOpen && <p className="pz-memory-note">{item.note}</p>}
      {!editing && (
        <div className="pz-memory-card-actions">
          {item.status !== "approved" && (
            <button type="button" className="pz-memory-action" data-action="approve" onClick={() => void onUpdate(item.id, { status: "approved" })}>
              {t("pelzan.memory.approve")}
            </button>
          )}
          {item.status === "pending" && (
            <button type="button" className="pz-memory-action" data-action="reject" onClick={() => void onUpdate(item.id, { status: "rejected" })}>
              {t("pelzan.memory.reject")}
            </button>
          )}
          <button
            ref={editButton}
            type="button"
            className="pz-memory-action"
            data-action="edit"
            onClick={() => {
              focusAfter.current = "area";
              setEditing(true);
            }}
          >
            {t("pelzan.memory.edit")}
          </button>
          <button type="button" className="pz-memory-action" data-action="delete" onClick={onDelete}>
            {t("pelzan.memory.delete")}
          </button>
        </div>
      )}
    </li>
  );
}
