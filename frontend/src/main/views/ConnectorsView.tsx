/**
 * The connections tab of the settings page: the connector catalogue the native side answers,
 * grouped by category, with each connection's status and the ways to connect (browser sign-in
 * through a hosted tool server, a credentials form, a local folder), sync again and disconnect.
 */
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { ChevronDown, Search } from "lucide-react";
import { connectorsList } from "../../shared/commands";
import { createLogger, errorText } from "../../shared/logger";
import { Select } from "../components";
import { ConnectorCard } from "./connectors/ConnectorCard";
import { applyAnswer, CATEGORIES, groupConnectors, readList, summaryCounts, type ConnectorList } from "./connectors/connectorsModel";
import { ViewFrame } from "./ViewFrame";
import "../../styles/connectors.css";

const log = createLogger("Connectors");

export interface ConnectorsViewProps {
  /** Shown inside the settings page, without its own title. */
  embedded?: boolean;
}

export function ConnectorsView({ embedded = false }: ConnectorsViewProps) {
  const { t } = useTranslation();
  const [list, setList] = useState<ConnectorList | null>(null);
  const [loadError, setLoadError] = useState("");
  const [search, setSearch] = useState("");
  const [category, setCategory] = useState("all");
  const [status, setStatus] = useState<"all" | "connected">("all");
  const [soonOpen, setSoonOpen] = useState(false);
  const alive = useRef(true);

  const load = useCallback(async () => {
    try {
      const answer = readList(await connectorsList());
      if (!alive.current) return;
      setList(answer);
      setLoadError("");
    } catch (error) {
      log.warn(`list connectors failed: ${errorText(error)}`);
      if (alive.current) setLoadError(errorText(error));
    }
  }, []);

  useEffect(() => {
    alive.current = true;
    void load();
    return () => {
      alive.current = false;
    };
  }, [load]);

  // The "Coming soon" group opens by itself while a search is typed and closes when it is cleared.
  const searching = search.trim() !== "";
  useEffect(() => setSoonOpen(searching), [searching]);

  const onAnswer = useCallback((answer: unknown) => setList((current) => applyAnswer(current, answer)), []);
  const onReload = useCallback(() => void load(), [load]);

  const categoryLabel = useCallback((id: string) => t(`connectors.categories.${id}`, { defaultValue: id }), [t]);
  const grouped = useMemo(
    () => (list ? groupConnectors(list, { search, category, status }, categoryLabel) : null),
    [list, search, category, status, categoryLabel],
  );

  const body = (
    <div className="pz-conn">
      {list && (
        <p className="pz-conn-summary">{t("connectors.summary", summaryCounts(list))}</p>
      )}
      {loadError !== "" && (
        <div className="pz-error-box pz-conn-load-error" role="alert">
          <span>{loadError}</span>
          <button type="button" className="pz-btn pz-btn-secondary" onClick={() => void load()}>
            {t("common.retry")}
          </button>
        </div>
      )}
      {list && grouped && (
        <>
          <div className="pz-conn-filters">
            <label className="pz-conn-search">
              <Search size={14} aria-hidden="true" />
              <input
                type="search"
                value={search}
                placeholder={t("connectors.search")}
                aria-label={t("connectors.search")}
                autoComplete="off"
                spellCheck={false}
                onChange={(e) => setSearch(e.target.value)}
              />
            </label>
            <div className="pz-conn-filter">
              <Select
                size="small"
                ariaLabel={t("connectors.categoryLabel")}
                value={category}
                options={[{ id: "all", name: t("connectors.all") }, ...CATEGORIES.map((id) => ({ id, name: categoryLabel(id) }))]}
                onChange={setCategory}
              />
            </div>
            <div className="pz-conn-filter">
              <Select
                size="small"
                ariaLabel={t("connectors.statusLabel")}
                value={status}
                options={[
                  { id: "all", name: t("connectors.filter.all") },
                  { id: "connected", name: t("connectors.filter.connected") },
                ]}
                onChange={(id) => setStatus(id === "connected" ? "connected" : "all")}
              />
            </div>
          </div>
          {grouped.sections.map((section) => (
            <section key={section.category} className="pz-conn-section" aria-label={categoryLabel(section.category)}>
              <h2 className="pz-conn-section-title">{categoryLabel(section.category)}</h2>
              <div className="pz-conn-grid">
                {section.connectors.map((c) => (
                  <ConnectorCard key={c.id} connector={c} onAnswer={onAnswer} onReload={onReload} />
                ))}
              </div>
            </section>
          ))}
          {grouped.comingSoon.length > 0 && (
            <section className="pz-conn-soon">
              <button type="button" className="pz-conn-soon-toggle" aria-expanded={soonOpen} onClick={() => setSoonOpen((open) => !open)}>
                {t("connectors.comingSoonGroup", { count: grouped.comingSoon.length })}
                <ChevronDown size={14} aria-hidden="true" data-open={soonOpen ? "true" : "false"} />
              </button>
              {soonOpen && (
                <div className="pz-conn-grid">
                  {grouped.comingSoon.map((c) => (
                    <ConnectorCard key={c.id} connector={c} onAnswer={onAnswer} onReload={onReload} />
                  ))}
                </div>
              )}
            </section>
          )}
          {grouped.sections.length === 0 && grouped.comingSoon.length === 0 && <p className="pz-conn-empty">{t("connectors.noResults")}</p>}
          <p className="pz-conn-footnote">
            {`${t("connectors.footnote")} ${t(`connectors.store.${list.credentialStore}`, { defaultValue: t("connectors.store.keychain") })}`}
          </p>
        </>
      )}
    </div>
  );

  if (embedded) {
    return (
      <section className="pz-conn-embedded" data-view="settings-connectors" aria-label={t("settings.tabs.connectors")}>
        <p className="pz-view-subtitle">{t("connectors.subtitle")}</p>
        {body}
      </section>
    );
  }
  return (
    <ViewFrame view="settings-connectors" title={t("connectors.title")} subtitle={t("connectors.subtitle")}>
      {body}
    </ViewFrame>
  );
}
