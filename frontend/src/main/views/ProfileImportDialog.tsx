import { useCallback, useEffect, useId, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { Sparkles, X } from "lucide-react";
import { contextSave, getSettings, setSettings } from "../../shared/commands";
import { createLogger, errorText } from "../../shared/logger";
import { dispatchSettingsUpdated, Modal, openInBrowser, useToast } from "../components";
import type { LoadedConfig } from "../services/config";
import {
  buildUserDictionary,
  DEFAULT_DICTIONARY_THRESHOLD,
  dictionaryEntries,
  dictionaryThreshold,
  saveUserDictionary,
} from "../services/dictionary";
import {
  buildProfileRequest,
  hasProfileMarker,
  mergeImportedDictionary,
  mergeProfileIntoGraph,
  parsedAnything,
  parseProfile,
  readGraph,
  STYLE_RULE_LIMIT,
  systemClock,
  UNFILLED_CHINESE_REQUEST,
  type Clock,
  type ContextGraph,
} from "../services/profile";

import "../../styles/update.css";
import "../../styles/vocabulary.css";

const log = createLogger("ProfileImport");

/** One public chat page of each assistant the dialog offers. */
export const ASSISTANT_LINKS: readonly { name: string; url: string }[] = [
  { name: "ChatGPT", url: "https://chatgpt.com/" },
  { name: "Claude", url: "https://claude.ai/new" },
  { name: "豆包", url: "https://www.doubao.com/chat/" },
  { name: "Gemini", url: "https://gemini.google.com/app" },
];

export const COPIED_DISPLAY_MS = 1800;

export interface ProfileImported {
  graph: ContextGraph;
  nextConfig: LoadedConfig;
  styleRules: string[];
  background: string;
}

export interface ClipboardAccess {
  readText(): Promise<string>;
  writeText(text: string): Promise<void>;
}

export interface ProfileImportDialogProps {
  open: boolean;
  onClose: () => void;
  config: LoadedConfig;
  contextGraph: ContextGraph;
  onImported: (result: ProfileImported) => void | Promise<void>;
  /** The graph was saved although a later step failed: the page shows it. */
  onGraphSaved?: (graph: ContextGraph) => void;
  clock?: Clock;
  clipboard?: ClipboardAccess;
}

function systemClipboard(): ClipboardAccess {
  return {
    readText: () => navigator.clipboard.readText(),
    writeText: (text) => navigator.clipboard.writeText(text),
  };
}

const distinctFirst = (values: readonly string[], limit: number) => [...new Set(values)].slice(0, limit);
const storedRules = (value: unknown) => (Array.isArray(value) ? value.filter((v): v is string => typeof v === "string") : []);

/**
 * The profile import: the request to hand an AI assistant, the paste field (filled from the
 * clipboard on request), what the answer holds, and the import of the chosen parts. Its state
 * lives as long as the dialog stays rendered, so closing and reopening keeps the pasted text.
 */
export function ProfileImportDialog({
  open,
  onClose,
  config,
  contextGraph,
  onImported,
  onGraphSaved,
  clock = systemClock,
  clipboard,
}: ProfileImportDialogProps) {
  const { t, i18n } = useTranslation();
  const { showToast } = useToast();
  const titleId = useId();
  const [copied, setCopied] = useState(false);
  const [promptShown, setPromptShown] = useState(false);
  const [pasted, setPasted] = useState("");
  const [candidate, setCandidate] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [choices, setChoices] = useState({ entities: true, terms: true, styles: true, background: true });
  const access = useMemo(() => clipboard ?? systemClipboard(), [clipboard]);
  const pastedRef = useRef(pasted);
  pastedRef.current = pasted;
  const copiedTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  const request = buildProfileRequest(i18n.language);
  const parsed = useMemo(() => (pasted.trim() === "" ? null : parseProfile(pasted, clock)), [pasted, clock]);
  const found = parsed !== null && parsedAnything(parsed);

  const detect = useCallback(async () => {
    let value: string;
    try {
      value = await access.readText();
    } catch (error) {
      log.debug(`clipboard read refused: ${errorText(error)}`);
      return;
    }
    if (typeof value !== "string" || value === "") return;
    if (!hasProfileMarker(value) || value.includes(UNFILLED_CHINESE_REQUEST) || value === pastedRef.current) return;
    setCandidate(value);
  }, [access]);

  // The clipboard watch: on opening, on every change of the pasted text, on window focus.
  useEffect(() => {
    if (!open) return;
    void detect();
  }, [open, pasted, detect]);
  useEffect(() => {
    if (!open) return;
    const onFocus = () => void detect();
    window.addEventListener("focus", onFocus);
    return () => window.removeEventListener("focus", onFocus);
  }, [open, detect]);
  useEffect(() => () => {
    if (copiedTimer.current !== null) clearTimeout(copiedTimer.current);
  }, []);

  const copyPrompt = async () => {
    try {
      await access.writeText(request);
      showToast({ type: "success", title: t("context.import.promptCopied") });
      setCopied(true);
      if (copiedTimer.current !== null) clearTimeout(copiedTimer.current);
      copiedTimer.current = setTimeout(() => setCopied(false), COPIED_DISPLAY_MS);
    } catch (error) {
      log.warn(`copy failed: ${errorText(error)}`);
      showToast({ type: "error", title: t("review.copyFailed") });
    }
  };

  const openAssistant = (url: string) => {
    openInBrowser(url).catch((error) => log.warn(`open ${url} failed: ${errorText(error)}`));
  };

  const runImport = async () => {
    if (!parsed || busy) return;
    setBusy(true);
    try {
      let graph = contextGraph;
      if (choices.entities && parsed.entities.length > 0) {
        const merged = mergeProfileIntoGraph(contextGraph, parsed.entities, parsed.edges, clock);
        const answer = await contextSave(merged);
        graph = answer ? readGraph(answer) : merged;
        onGraphSaved?.(graph);
      }
      let nextConfig = config;
      if (choices.terms && parsed.dictionaryEntries.length > 0) {
        const entries = mergeImportedDictionary(dictionaryEntries(config.userDictionary), parsed.dictionaryEntries);
        const record = buildUserDictionary(entries, dictionaryThreshold(config.userDictionary) ?? DEFAULT_DICTIONARY_THRESHOLD);
        await saveUserDictionary(record);
        nextConfig = { ...config, userDictionary: record };
      }
      const settings = (await getSettings()) ?? {};
      const stored = storedRules(settings.personalStyleRules);
      const styleRules = choices.styles ? distinctFirst([...stored, ...parsed.styleRules], STYLE_RULE_LIMIT) : stored;
      const background =
        choices.background && parsed.background !== ""
          ? parsed.background
          : typeof settings.personalBackground === "string"
            ? settings.personalBackground
            : "";
      await setSettings({ ...settings, personalStyleRules: styleRules, personalBackground: background });
      dispatchSettingsUpdated();
      await onImported({ graph, nextConfig, styleRules, background });
      showToast({ type: "success", title: t("context.import.doneToast") });
      setPasted("");
      setCandidate(null);
      onClose();
    } catch (error) {
      showToast({ type: "error", title: t("common.error"), description: errorText(error) });
    } finally {
      setBusy(false);
    }
  };

  const choice = (key: keyof typeof choices, label: string) => (
    <label className="pz-import-choice">
      <input
        type="checkbox"
        checked={choices[key]}
        disabled={busy}
        onChange={(e) => setChoices((c) => ({ ...c, [key]: e.target.checked }))}
      />
      <span>{label}</span>
    </label>
  );

  return (
    <Modal open={open} onClose={onClose} busy={busy} labelledBy={titleId} maxWidth={560} panelClassName="pz-import">
      <div className="pz-import-header">
        <Sparkles size={18} aria-hidden="true" />
        <h2 id={titleId} className="pz-confirm-title">
          {t("context.import.title")}
        </h2>
        <button type="button" className="pz-update-close" aria-label={t("common.close")} disabled={busy} onClick={onClose}>
          <X size={16} aria-hidden="true" />
        </button>
      </div>
      <p className="pz-import-subtitle">{t("context.import.subtitle")}</p>

      <section className="pz-import-step" aria-label={t("context.import.step1Title")}>
        <div className="pz-import-step-title">{t("context.import.step1Title")}</div>
        <div className="pz-import-row">
          <button type="button" className="pz-import-link" onClick={() => setPromptShown((v) => !v)}>
            {promptShown ? t("context.import.hidePrompt") : t("context.import.viewPrompt")}
          </button>
          <button type="button" className="pz-btn pz-btn-secondary" onClick={() => void copyPrompt()}>
            {copied ? t("common.copied") : t("context.import.copyPrompt")}
          </button>
        </div>
        {promptShown && <pre className="pz-import-prompt">{request}</pre>}
        <div className="pz-import-row">
          <span>{t("context.import.openIn")}</span>
          {ASSISTANT_LINKS.map((link) => (
            <button key={link.name} type="button" className="pz-btn pz-btn-secondary" onClick={() => openAssistant(link.url)}>
              {link.name}
            </button>
          ))}
        </div>
      </section>

      <section className="pz-import-step" aria-label={t("context.import.step2Title")}>
        <label className="pz-import-step-title" htmlFor={`${titleId}-paste`}>
          {t("context.import.step2Title")}
        </label>
        {candidate !== null && (
          <button
            type="button"
            className="pz-import-pill"
            onClick={() => {
              setPasted(candidate);
              setCandidate(null);
            }}
          >
            {t("context.import.clipDetected")}
          </button>
        )}
        <textarea
          id={`${titleId}-paste`}
          className="pz-import-paste"
          rows={5}
          value={pasted}
          disabled={busy}
          placeholder={t("context.import.pastePlaceholder")}
          onChange={(e) => setPasted(e.target.value)}
        />
        {parsed !== null &&
          (found ? (
            <div className="pz-import-choices">
              {choice("entities", t("context.import.countEntities", { count: parsed.entities.length }))}
              {choice("terms", t("context.import.countTerms", { count: parsed.dictionaryEntries.length }))}
              {choice("styles", t("context.import.countStyles", { count: parsed.styleRules.length }))}
              {choice("background", parsed.background ? t("context.import.hasBackground") : t("context.import.noBackground"))}
            </div>
          ) : (
            <p className="pz-import-nothing">{t("context.import.nothingParsed")}</p>
          ))}
      </section>

      <div className="pz-dialog-actions">
        <button type="button" className="pz-btn pz-btn-secondary" disabled={busy} onClick={onClose}>
          {t("common.cancel")}
        </button>
        <button type="button" className="pz-btn pz-btn-primary" disabled={busy || !found} onClick={() => void runImport()}>
          {busy ? t("common.saving") : t("context.import.confirmBtn")}
        </button>
      </div>
    </Modal>
  );
}
