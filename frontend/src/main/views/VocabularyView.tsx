import { useCallback, useEffect, useId, useMemo, useRef, useState, type FormEvent, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { Building2, Plus, Search, Sparkles, Trash2, User, X } from "lucide-react";
import { contextGet, contextSave } from "../../shared/commands";
import { createLogger, errorText } from "../../shared/logger";
import { Modal, SegmentedControl, useToast } from "../components";
import type { LoadedConfig } from "../services/config";
import {
  buildUserDictionary,
  DEFAULT_DICTIONARY_THRESHOLD,
  dedupeEntries,
  dictionaryEntries,
  dictionaryThreshold,
  putDictionaryWordFirst,
  saveUserDictionary,
  wordKey,
  type DictionaryEntry,
} from "../services/dictionary";
import { emptyGraph, readGraph, systemClock, type Clock, type ContextEntity, type ContextGraph, type EntityKind } from "../services/profile";
import { DictionaryEditor } from "./DictionaryEditor";
import { ProfileImportDialog, type ClipboardAccess } from "./ProfileImportDialog";
import {
  addEntry,
  computeSections,
  deleteEntity,
  entityChips,
  OTHER_MEMBERS_SHOWN,
  PLAIN_TERMS_SHOWN,
  PRIMARY_MEMBERS_SHOWN,
  replaceEntity,
  splitEntryList,
  type Chip,
  type Company,
  type CorrectionRow,
  type NewEntry,
} from "./vocabularyModel";
import { ViewFrame } from "./ViewFrame";
import "../../styles/vocabulary.css";

const log = createLogger("Vocabulary");

export interface VocabularyViewProps {
  config: LoadedConfig;
  onSave: (config: LoadedConfig) => void | Promise<void>;
  clock?: Clock;
  clipboard?: ClipboardAccess;
}

type Tab = "all" | "corrections" | "orgs" | "plain";

/** The vocabulary page: personal context (fixes, teams and people, terms) and the user dictionary. */
export function VocabularyView({ config, onSave, clock = systemClock, clipboard }: VocabularyViewProps) {
  const { t, i18n } = useTranslation();
  const { showToast } = useToast();
  const [tab, setTab] = useState<Tab>("all");
  const [search, setSearch] = useState("");
  const [graph, setGraph] = useState<ContextGraph>(emptyGraph);
  const [importOpen, setImportOpen] = useState(false);
  const [addOpen, setAddOpen] = useState(false);
  const [expanded, setExpanded] = useState<Set<string>>(() => new Set());
  const [allTerms, setAllTerms] = useState(false);
  const [editor, setEditor] = useState<string | null>(null);
  const [editorText, setEditorText] = useState("");
  const configRef = useRef(config);
  configRef.current = config;
  const alive = useRef(true);

  useEffect(() => {
    alive.current = true;
    contextGet().then(
      (answer) => {
        if (alive.current) setGraph(readGraph(answer));
      },
      (error) => log.warn(`context graph unavailable: ${errorText(error)}`),
    );
    return () => {
      alive.current = false;
    };
  }, []);

  const entries = useMemo(() => dictionaryEntries(config.userDictionary), [config.userDictionary]);
  const sections = useMemo(() => computeSections(graph, entries, search, i18n.language), [graph, entries, search, i18n.language]);
  const searching = search.trim() !== "";

  // ---- saving ----

  const saveDictionaryEntries = useCallback(
    async (next: DictionaryEntry[]) => {
      const current = configRef.current;
      const record = buildUserDictionary(
        dedupeEntries(next),
        dictionaryThreshold(current.userDictionary) ?? DEFAULT_DICTIONARY_THRESHOLD,
      );
      await saveUserDictionary(record);
      await onSave({ ...current, userDictionary: record });
    },
    [onSave],
  );

  const saveGraph = useCallback(
    async (next: ContextGraph, entity?: ContextEntity) => {
      const answer = await contextSave(next);
      const stored = answer ? readGraph(answer) : next;
      if (alive.current) setGraph(stored);
      if (entity) await saveDictionaryEntries(putDictionaryWordFirst(configRef.current, entity.name, entity.corrections));
    },
    [saveDictionaryEntries],
  );

  /** Runs a change; a failure shows nothing and leaves the page as it was. */
  const quietly = async (change: () => Promise<void>): Promise<boolean> => {
    try {
      await change();
      return true;
    } catch (error) {
      log.warn(`change not saved: ${errorText(error)}`);
      return false;
    }
  };

  // ---- inline editor ----

  const openEditor = (key: string) => {
    setEditor(key);
    setEditorText("");
  };
  const closeEditor = () => {
    setEditor(null);
    setEditorText("");
  };

  const addFixToEntity = async (entity: ContextEntity, input: string) => {
    const fix = input.trim();
    if (fix === "") return;
    const changed = entity.corrections.includes(fix) ? entity : { ...entity, corrections: [...entity.corrections, fix] };
    if (await quietly(() => saveGraph(replaceEntity(graph, changed), changed))) closeEditor();
  };

  const addFixToWord = async (word: string, input: string) => {
    const fix = input.trim();
    if (fix === "") return;
    const key = wordKey(word);
    const next = entries.map((e) => {
      if (wordKey(e.word) !== key) return e;
      const aliases = e.aliases ?? [];
      return aliases.includes(fix) ? e : { word: e.word, aliases: [...aliases, fix] };
    });
    if (await quietly(() => saveDictionaryEntries(next))) closeEditor();
  };

  const removeChip = (row: { entity?: ContextEntity; word?: string }, chip: Chip) => {
    if (row.entity) {
      const entity = row.entity;
      const changed =
        chip.kind === "correction"
          ? { ...entity, corrections: entity.corrections.filter((c) => c !== chip.value) }
          : { ...entity, aliases: entity.aliases.filter((a) => a !== chip.value) };
      void quietly(() => saveGraph(replaceEntity(graph, changed), chip.kind === "correction" ? changed : undefined));
    } else if (row.word !== undefined) {
      const key = wordKey(row.word);
      const next = entries.map((e) => {
        if (wordKey(e.word) !== key) return e;
        const aliases = (e.aliases ?? []).filter((a) => a !== chip.value);
        return aliases.length > 0 ? { word: e.word, aliases } : { word: e.word };
      });
      void quietly(() => saveDictionaryEntries(next));
    }
  };

  const removeEntity = async (entity: ContextEntity) => {
    if (await quietly(() => saveGraph(deleteEntity(graph, entity.id)))) {
      showToast({ type: "success", title: t("context.inspector.deleted") });
    }
  };

  const removeTerm = async (word: string) => {
    const key = wordKey(word);
    if (await quietly(() => saveDictionaryEntries(entries.filter((e) => wordKey(e.word) !== key)))) {
      showToast({ type: "success", title: t("context.inspector.deleted") });
    }
  };

  const addNewEntry = async (entry: NewEntry) => {
    const { graph: next, entity } = addEntry(graph, entry, clock);
    await saveGraph(next, entity);
  };

  const fixEditor = (key: string, submit: (text: string) => void) => (
    <InlineFixEditor
      open={editor === key}
      text={editorText}
      onText={setEditorText}
      onOpen={() => openEditor(key)}
      onCancel={closeEditor}
      onSubmit={() => submit(editorText)}
    />
  );

  // ---- rendering ----

  const chipList = (row: { entity?: ContextEntity; word?: string }, chips: Chip[]) =>
    chips.map((chip) => (
      <span key={`${chip.kind}:${chip.value}`} className="pz-vocab-chip" data-kind={chip.kind}>
        {chip.value}
        <button type="button" aria-label={`${t("context.sections.removeTag")} ${chip.value}`} onClick={() => removeChip(row, chip)}>
          <X size={12} aria-hidden="true" />
        </button>
      </span>
    ));

  const correctionRow = (row: CorrectionRow) => (
    <li key={row.key} className="pz-vocab-row" data-row={row.key}>
      <span className="pz-vocab-chips">{chipList(row, row.chips)}</span>
      <span aria-hidden="true">→</span>
      <strong>{row.name}</strong>
      {row.summary && <span className="pz-vocab-summary">{row.summary}</span>}
      {fixEditor(`corr:${row.key}`, (text) =>
        row.entity ? void addFixToEntity(row.entity, text) : void addFixToWord(row.word ?? row.name, text),
      )}
    </li>
  );

  const deleteButton = (entity: ContextEntity) => (
    <button
      type="button"
      className="pz-vocab-delete"
      aria-label={t("context.sections.deleteItem", { name: entity.name })}
      onClick={() => void removeEntity(entity)}
    >
      <Trash2 size={14} aria-hidden="true" />
    </button>
  );

  const personChip = (person: ContextEntity) => {
    const chips = entityChips(person);
    return (
      <li key={person.id} className="pz-vocab-person" data-person={person.name}>
        <User size={14} aria-hidden="true" />
        <span className="pz-vocab-person-name">{person.name}</span>
        {person.summary && (
          <span className="pz-vocab-summary" title={person.summary}>
            · {person.summary}
          </span>
        )}
        {chips.length > 0 && <span className="pz-vocab-pill">{chips.map((c) => c.value).join(" / ")}</span>}
        <span className="pz-vocab-hover">
          {fixEditor(`person:${person.id}`, (text) => void addFixToEntity(person, text))}
          {deleteButton(person)}
        </span>
      </li>
    );
  };

  const companyCard = (company: Company, primary: boolean) => {
    const { entity } = company;
    const limit = primary ? PRIMARY_MEMBERS_SHOWN : OTHER_MEMBERS_SHOWN;
    const open = expanded.has(entity.id) || searching;
    const members = open ? company.members : company.members.slice(0, limit);
    const hidden = company.members.length - members.length;
    const toggle = () =>
      setExpanded((set) => {
        const next = new Set(set);
        if (next.has(entity.id)) next.delete(entity.id);
        else next.add(entity.id);
        return next;
      });
    return (
      <article key={entity.id} className="pz-vocab-company" data-company={entity.name} data-primary={primary ? "true" : undefined}>
        <header className="pz-vocab-company-header">
          <Building2 size={16} aria-hidden="true" />
          <h3>{entity.name}</h3>
          {primary && <span className="pz-vocab-badge">{t("context.sections.primaryBadge")}</span>}
          {company.memberCount > 0 && (
            <span className="pz-vocab-count">{t("context.sections.memberCount", { count: company.memberCount })}</span>
          )}
        </header>
        {entity.summary && <p className="pz-vocab-summary">{entity.summary}</p>}
        <div className="pz-vocab-chips">{chipList({ entity }, entityChips(entity))}</div>
        <div className="pz-vocab-hover">
          {fixEditor(`org:${entity.id}`, (text) => void addFixToEntity(entity, text))}
          {deleteButton(entity)}
        </div>
        {primary && hidden > 0 && <div className="pz-vocab-core">{t("context.sections.coreMembers")}</div>}
        <ul className="pz-vocab-people">{members.map(personChip)}</ul>
        {hidden > 0 && (
          <button type="button" className="pz-import-link" onClick={toggle}>
            {t("context.sections.expandMembers", { count: hidden })}
          </button>
        )}
        {hidden === 0 && expanded.has(entity.id) && !searching && company.members.length > limit && (
          <button type="button" className="pz-import-link" onClick={toggle}>
            {t("context.sections.collapseMembers")}
          </button>
        )}
      </article>
    );
  };

  const emptyPanel = (key: string) => <div className="pz-vocab-empty">{t(searching ? "context.sections.emptySearch" : key)}</div>;
  const hasOrgs = sections.primary !== null || sections.independent.length > 0;
  const hasTerms = sections.topics.length > 0 || sections.plainTerms.length > 0;
  const nothing = sections.rows.length === 0 && !hasOrgs && !hasTerms;
  const shownTerms = allTerms ? sections.plainTerms : sections.plainTerms.slice(0, PLAIN_TERMS_SHOWN);

  let body: ReactNode;
  if (tab === "plain") {
    body = <DictionaryEditor config={config} onSave={(next) => void onSave(next)} embedded />;
  } else if (tab === "all" && nothing) {
    body = emptyPanel("context.sections.emptyAll");
  } else {
    body = (
      <>
        {(tab === "corrections" || (tab === "all" && sections.rows.length > 0)) && (
          <section className="pz-vocab-section" aria-label={t("context.sections.correctionsTitle")}>
            <h2>{t("context.sections.correctionsTitle")}</h2>
            <p className="pz-vocab-hint">{t("context.sections.correctionsHint")}</p>
            {sections.rows.length > 0 ? <ul className="pz-vocab-rows">{sections.rows.map(correctionRow)}</ul> : emptyPanel("context.sections.emptyCorrections")}
          </section>
        )}
        {(tab === "orgs" || (tab === "all" && hasOrgs)) && (
          <section className="pz-vocab-section" aria-label={t("context.sections.orgsTitle")}>
            <h2>{t("context.sections.orgsTitle")}</h2>
            {hasOrgs ? (
              <>
                {sections.primary && companyCard(sections.primary, true)}
                {sections.external.length > 0 && <div className="pz-vocab-grid">{sections.external.map((c) => companyCard(c, false))}</div>}
                {sections.independent.length > 0 && (
                  <div className="pz-vocab-panel" aria-label={t("context.sections.independentPeople")}>
                    <h3>{t("context.sections.independentPeople")}</h3>
                    <ul className="pz-vocab-people">{sections.independent.map(personChip)}</ul>
                  </div>
                )}
              </>
            ) : (
              emptyPanel("context.sections.emptyOrgs")
            )}
          </section>
        )}
        {tab === "all" && hasTerms && (
          <section className="pz-vocab-section" aria-label={t("context.sections.otherTermsTitle")}>
            <h2>{t("context.sections.otherTermsTitle")}</h2>
            <ul className="pz-vocab-terms">
              {sections.topics.map((topic) => (
                <li key={topic.id} className="pz-vocab-term" data-term={topic.name}>
                  {topic.name}
                  {topic.corrections.length > 0 && ` (${topic.corrections.join(", ")})`}
                  {deleteButton(topic)}
                </li>
              ))}
              {shownTerms.map((entry) => (
                <li key={wordKey(entry.word)} className="pz-vocab-term" data-term={entry.word}>
                  {entry.word}
                  <button
                    type="button"
                    className="pz-vocab-delete"
                    aria-label={t("context.sections.deleteItem", { name: entry.word })}
                    onClick={() => void removeTerm(entry.word)}
                  >
                    <X size={12} aria-hidden="true" />
                  </button>
                </li>
              ))}
            </ul>
            {!allTerms && sections.plainTerms.length > PLAIN_TERMS_SHOWN && (
              <button type="button" className="pz-import-link" onClick={() => setAllTerms(true)}>
                {t("context.sections.showMoreTerms", { count: sections.plainTerms.length - PLAIN_TERMS_SHOWN })}
              </button>
            )}
          </section>
        )}
      </>
    );
  }

  return (
    <ViewFrame view="dictionary" title={t("nav.dictionary")} subtitle={t("context.subtitle")}>
      <div className="pz-vocab-actions">
        <span className="pz-vocab-badge" data-testid="term-count">
          {t("context.statsVocab", { count: sections.termCount })}
        </span>
        <button type="button" className="pz-btn pz-btn-secondary" onClick={() => setImportOpen(true)}>
          <Sparkles size={14} aria-hidden="true" /> {t("context.importBtn")}
        </button>
        <button type="button" className="pz-btn pz-btn-primary" onClick={() => setAddOpen(true)}>
          <Plus size={14} aria-hidden="true" /> {t("context.addNode")}
        </button>
      </div>
      <SegmentedControl
        role="tablist"
        ariaLabel={t("context.filterLabel")}
        value={tab}
        onChange={(id) => setTab(id as Tab)}
        options={[
          { id: "all", label: t("context.tabs.all") },
          { id: "corrections", label: t("context.tabs.corrections") },
          { id: "orgs", label: t("context.tabs.orgs") },
          { id: "plain", label: t("context.tabs.plain") },
        ]}
      />
      {tab !== "plain" && (
        <div className="pz-vocab-search">
          <Search size={14} aria-hidden="true" />
          <input
            type="search"
            value={search}
            placeholder={t("context.searchPlaceholder")}
            aria-label={t("context.searchPlaceholder")}
            onChange={(e) => setSearch(e.target.value)}
          />
          {search !== "" && (
            <button type="button" aria-label={t("context.clearSearch")} onClick={() => setSearch("")}>
              <X size={12} aria-hidden="true" />
            </button>
          )}
        </div>
      )}
      <div className="pz-vocab-body">{body}</div>
      <ProfileImportDialog
        open={importOpen}
        onClose={() => setImportOpen(false)}
        config={config}
        contextGraph={graph}
        clock={clock}
        clipboard={clipboard}
        onGraphSaved={setGraph}
        onImported={async (result) => {
          setGraph(result.graph);
          await onSave(result.nextConfig);
          setTab((current) => (current === "plain" ? "all" : current));
        }}
      />
      <AddEntryDialog open={addOpen} onClose={() => setAddOpen(false)} onAdd={addNewEntry} />
    </ViewFrame>
  );
}

function InlineFixEditor(props: {
  open: boolean;
  text: string;
  onText: (text: string) => void;
  onOpen: () => void;
  onCancel: () => void;
  onSubmit: () => void;
}) {
  const { t } = useTranslation();
  if (!props.open) {
    return (
      <button type="button" className="pz-vocab-addfix" onClick={props.onOpen}>
        {t("context.sections.addCorrection")}
      </button>
    );
  }
  const submit = (event: FormEvent) => {
    event.preventDefault();
    if (props.text.trim() !== "") props.onSubmit();
  };
  return (
    <form className="pz-vocab-fixform" onSubmit={submit}>
      <input
        autoFocus
        value={props.text}
        placeholder={t("context.sections.addCorrectionPlaceholder")}
        aria-label={t("context.sections.addCorrectionPlaceholder")}
        onChange={(e) => props.onText(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Escape") {
            e.preventDefault();
            e.stopPropagation();
            props.onCancel();
          }
        }}
      />
      <button type="submit" className="pz-btn pz-btn-primary" disabled={props.text.trim() === ""}>
        {t("dictionary.addBtn")}
      </button>
      <button type="button" className="pz-btn pz-btn-secondary" onClick={props.onCancel}>
        {t("common.cancel")}
      </button>
    </form>
  );
}

function AddEntryDialog({ open, onClose, onAdd }: { open: boolean; onClose: () => void; onAdd: (entry: NewEntry) => Promise<void> }) {
  const { t } = useTranslation();
  const titleId = useId();
  const [kind, setKind] = useState<EntityKind>("person");
  const [name, setName] = useState("");
  const [summary, setSummary] = useState("");
  const [fixes, setFixes] = useState("");
  const [aliases, setAliases] = useState("");
  const [busy, setBusy] = useState(false);

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (busy || name.trim() === "") return;
    setBusy(true);
    try {
      await onAdd({
        name: name.trim(),
        kind,
        summary: summary.trim(),
        aliases: splitEntryList(aliases),
        corrections: splitEntryList(fixes),
      });
      setName("");
      setSummary("");
      setFixes("");
      setAliases("");
      onClose();
    } catch (error) {
      log.warn(`entry not added: ${errorText(error)}`);
    } finally {
      setBusy(false);
    }
  };

  const field = (label: string, value: string, set: (v: string) => void, placeholder: string) => (
    <label className="pz-vocab-field">
      <span>{label}</span>
      <input value={value} placeholder={placeholder} disabled={busy} onChange={(e) => set(e.target.value)} />
    </label>
  );

  return (
    <Modal open={open} onClose={onClose} busy={busy} labelledBy={titleId} maxWidth={440}>
      <form className="pz-vocab-addform" onSubmit={(e) => void submit(e)}>
        <h2 id={titleId} className="pz-confirm-title">
          {t("context.addModal.title")}
        </h2>
        <div role="group" aria-label={t("context.addModal.kindLabel")} className="pz-vocab-kinds">
          {(["person", "org", "topic"] as const).map((k) => (
            <button key={k} type="button" className="pz-btn pz-btn-secondary" aria-pressed={kind === k} onClick={() => setKind(k)}>
              {t(`context.kinds.${k}`)}
            </button>
          ))}
        </div>
        {field(t("context.addModal.nameLabel"), name, setName, t("context.addModal.namePlaceholder"))}
        {field(t("context.addModal.summaryLabel"), summary, setSummary, t("context.addModal.summaryPlaceholder"))}
        {field(t("context.inspector.correctionsTitle"), fixes, setFixes, t("context.addModal.correctionsPlaceholder"))}
        {field(t("context.inspector.aliasesTitle"), aliases, setAliases, t("context.addModal.aliasesPlaceholder"))}
        <div className="pz-dialog-actions">
          <button type="button" className="pz-btn pz-btn-secondary" disabled={busy} onClick={onClose}>
            {t("common.cancel")}
          </button>
          <button type="submit" className="pz-btn pz-btn-primary" disabled={busy || name.trim() === ""}>
            {t("dictionary.addBtn")}
          </button>
        </div>
      </form>
    </Modal>
  );
}
