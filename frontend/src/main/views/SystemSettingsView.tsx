import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { ChevronDown } from "lucide-react";
import { invoke } from "../../bridge/core";
import { changeLanguage, platformKey } from "../../i18n";
import { getSettings, setSettings } from "../../shared/commands";
import { createLogger, errorText, type Logger } from "../../shared/logger";
import { useVoiceModes, writeVoiceModes, type EnglishSpelling } from "../../shared/voiceModes";
import {
  Collapsible,
  dispatchSettingsUpdated,
  LoadingPill,
  SegmentedControl,
  Select,
  SettingsGroup,
  SettingsRow,
  Switch,
  useSettingsUpdated,
} from "../components";
import { getAsrModelList, type LoadedConfig } from "../services/config";
import { EXPERIMENTAL_PANELS_CHANGED_EVENT, EXPERIMENTAL_PANELS_KEY, readExperimentalPanels } from "../shell/pages";
import { KeyCaps } from "../onboarding/KeyCaps";
import { useTriggerDisplay } from "../onboarding/triggerDisplay";
import { MicrophoneSetting } from "./MicrophoneSetting";
import { swayHold, useDesktopSession } from "../desktopSession";
import {
  activeModelId,
  catalogueLanguages,
  parseFlag,
  parsePunctuation,
  parseSpacing,
  selectedSpokenLanguage,
  showsChineseScript,
  showsEnglishSpelling,
  spokenLanguageOptions,
  storedSpokenLanguage,
  withSpokenLanguage,
} from "./systemSettingsModel";
import { ViewFrame } from "./ViewFrame";
import "../../styles/settings-system.css";
// The key caps' look lives with the onboarding's styles.
import "../../styles/onboarding.css";

const log = createLogger("SettingsSystem");
const outputLog = createLogger("OutputPrefsSetting");
const recordingLog = createLogger("RecordingAdvanced");
const asrLog = createLogger("AsrLanguageSetting");

export interface SystemSettingsViewProps {
  config: LoadedConfig;
  onSave: (config: LoadedConfig) => void;
}

interface PreferenceOptions<T> {
  key: string;
  parse: (value: unknown) => T;
  log: Logger;
  /** Re-read on `pelzan:settings-updated`, skip a write of the shown value and announce a written one. */
  announced: boolean;
  /** Shown after a failed write: the previous value, or (the pre-roll) the negation of the chosen one. */
  onFailure: (chosen: T, previous: T) => T;
}

/**
 * One preference of `pelzan-settings.json` shown by a row: null while loading (a failed read shows
 * the default), written by read-modify-write with the answered value shown.
 */
function usePreference<T>({ key, parse, log: rowLog, announced, onFailure }: PreferenceOptions<T>) {
  const [value, setValueState] = useState<T | null>(null);
  const current = useRef<T | null>(null);
  const loads = useRef(0);
  const live = useRef(true);
  const setValue = useCallback((next: T) => {
    current.current = next;
    if (live.current) setValueState(next);
  }, []);

  const load = useCallback(async () => {
    const number = ++loads.current;
    let next: T;
    try {
      next = parse((await getSettings())?.[key]);
    } catch {
      next = parse(undefined);
    }
    if (number === loads.current) setValue(next);
    // `parse` and `key` are fixed for a row.
  }, []);

  useEffect(() => {
    live.current = true;
    void load();
    return () => {
      live.current = false;
    };
  }, [load]);
  useSettingsUpdated(() => {
    if (announced) void load();
  });

  const write = async (chosen: T) => {
    const previous = current.current ?? parse(undefined);
    if (announced && chosen === previous) return;
    loads.current++;
    setValue(chosen);
    try {
      const settings = await getSettings();
      const answer = await setSettings({ ...settings, [key]: chosen });
      const stored = answer?.[key];
      setValue(stored === undefined || stored === null ? chosen : parse(stored));
      if (announced) dispatchSettingsUpdated();
    } catch (error) {
      rowLog.error(`Failed to save ${key}: ${errorText(error)}`);
      setValue(onFailure(chosen, previous));
    }
  };

  return [value, write] as const;
}

const keepPrevious = <T,>(_chosen: T, previous: T) => previous;

/** Whether the interface shows English (else Chinese, the fallback of every other language). */
function interfaceLanguage(code: string): "en" | "zh" {
  return code.toLowerCase().startsWith("en") ? "en" : "zh";
}

function boolOr(value: unknown, fallback: boolean): boolean {
  return typeof value === "boolean" ? value : fallback;
}

/** A titled section of the tab. */
function Section({ title, children }: { title?: string; children: ReactNode }) {
  return (
    <section className="pz-system-section" aria-label={title}>
      {title && <h2 className="pz-system-section-title">{title}</h2>}
      <SettingsGroup>{children}</SettingsGroup>
    </section>
  );
}

/** The System tab of the settings page: the device-level choices of the user. */
export function SystemSettingsView({ config, onSave }: SystemSettingsViewProps) {
  const { t, i18n } = useTranslation();
  const configRef = useRef(config);
  configRef.current = config;
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);
  const save = useCallback((patch: Partial<LoadedConfig>) => onSave({ ...configRef.current, ...patch }), [onSave]);

  const session = useDesktopSession();
  // A desktop that reads no autostart folder (sway) tells the line of its own configuration that
  // starts the program instead; there the switch is off until the user turns it on.
  const loginLine = session?.autostartLine;
  const autoStartByDefault = !loginLine;

  // Configuration mirrors, seeded again whenever the configuration passed in changes.
  const [autoStart, setAutoStart] = useState(() => boolOr(config.autoStart, autoStartByDefault));
  const [checkUpdates, setCheckUpdates] = useState(() => boolOr(config.checkUpdates, true));
  const [outputScript, setOutputScript] = useState(() => config.outputScript ?? "zh-CN");
  useEffect(() => setAutoStart(boolOr(config.autoStart, autoStartByDefault)), [config.autoStart, autoStartByDefault]);
  useEffect(() => setCheckUpdates(boolOr(config.checkUpdates, true)), [config.checkUpdates]);
  useEffect(() => setOutputScript(config.outputScript ?? "zh-CN"), [config.outputScript]);

  const [autostartBusy, setAutostartBusy] = useState(false);
  const [error, setError] = useState<{ text: string; count: number } | null>(null);
  const errorCount = useRef(0);
  const showError = (text: string) => setError({ text, count: ++errorCount.current });

  const voiceModes = useVoiceModes();
  const [experimental, setExperimental] = useState(readExperimentalPanels);
  const [logDir, setLogDir] = useState<string | null>(null);
  const [advancedOpen, setAdvancedOpen] = useState(false);

  const [spacing, writeSpacing] = usePreference({
    key: "cjkAsciiSpacing",
    parse: parseSpacing,
    log: outputLog,
    announced: true,
    onFailure: keepPrevious,
  });
  const [punctuation, writePunctuation] = usePreference({
    key: "punctuationStyle",
    parse: parsePunctuation,
    log: outputLog,
    announced: true,
    onFailure: keepPrevious,
  });
  const [preroll, writePreroll] = usePreference({
    key: "lowLatencyPreroll",
    parse: parseFlag,
    log: recordingLog,
    announced: false,
    onFailure: (chosen: boolean) => !chosen,
  });

  // The spoken languages of the active model, from the catalogue.
  const modelId = activeModelId(config);
  const [languages, setLanguages] = useState<string[] | null>(null);
  useEffect(() => {
    setLanguages(null);
    if (modelId === "") return;
    let current = true;
    getAsrModelList<unknown>().then(
      (list) => {
        if (current) setLanguages(catalogueLanguages(list, modelId));
      },
      (err) => {
        asrLog.warn(`ASR model list unavailable: ${errorText(err)}`);
        if (current) setLanguages([]);
      },
    );
    return () => {
      current = false;
    };
  }, [modelId]);

  useEffect(() => {
    invoke<unknown>("get_log_dir_path").then(
      (path) => {
        if (live.current && typeof path === "string") setLogDir(path);
      },
      (err) => log.error(`Failed to get log directory: ${errorText(err)}`),
    );
    const onExperimental = () => setExperimental(readExperimentalPanels());
    window.addEventListener(EXPERIMENTAL_PANELS_CHANGED_EVENT, onExperimental);
    return () => window.removeEventListener(EXPERIMENTAL_PANELS_CHANGED_EVENT, onExperimental);
  }, []);

  const toggleAutostart = async (on: boolean) => {
    if (autostartBusy) return;
    const previous = autoStart;
    setAutostartBusy(true);
    setError(null);
    setAutoStart(on);
    try {
      await invoke(on ? "enable_autostart" : "disable_autostart");
      save({ autoStart: on });
    } catch (err) {
      log.error(`Failed to toggle autostart: ${errorText(err)}`);
      if (live.current) {
        showError(t("settings.system.setAutostartError"));
        setAutoStart(previous);
      }
    } finally {
      if (live.current) setAutostartBusy(false);
    }
  };

  const toggleCheckUpdates = async (on: boolean) => {
    setCheckUpdates(on);
    save({ checkUpdates: on });
    try {
      const settings = await getSettings();
      await setSettings({ ...settings, notifyUpdateAvailable: on });
    } catch (err) {
      log.warn(`Failed to sync update notification: ${errorText(err)}`);
    }
  };

  const toggleExperimental = (on: boolean) => {
    setExperimental(on);
    try {
      window.localStorage.setItem(EXPERIMENTAL_PANELS_KEY, on ? "1" : "0");
    } catch {
      // Without usable storage the switch lasts until the page reloads.
    }
    window.dispatchEvent(new Event(EXPERIMENTAL_PANELS_CHANGED_EVENT));
  };

  const openLogDir = async () => {
    try {
      await invoke("open_log_dir");
    } catch (err) {
      log.error(`Failed to open log directory: ${errorText(err)}`);
      if (live.current) showError(t("settings.system.openLogDirError"));
    }
  };

  const language = interfaceLanguage(i18n.language);
  const spokenOptions = languages === null ? null : spokenLanguageOptions(modelId, languages);
  const storedSpoken = storedSpokenLanguage(config, modelId);
  const chineseScriptShown = showsChineseScript(storedSpoken);
  const spellingShown = showsEnglishSpelling(i18n.language, storedSpoken);

  return (
    <ViewFrame view="settings-system" title={t("settings.system.title")} subtitle={t("settings.system.subtitle")}>
      <div className="pz-system">
        <Section>
          <KeyboardShortcutRow />
          <SettingsRow
            title={t("voiceModes.handsFree.title")}
            desc={t(swayHold(session) ? "voiceModes.handsFree.descSway" : "voiceModes.handsFree.desc")}
          >
            <Switch
              label={t("voiceModes.handsFree.title")}
              on={voiceModes.handsFree}
              onChange={(on) => writeVoiceModes({ handsFree: on })}
            />
          </SettingsRow>
        </Section>

        <Section title={t("settings.system.sectionLanguage")}>
          <SettingsRow title={t("settings.system.language")} desc={t("settings.system.languageDesc")}>
            <div className="pz-system-select">
              <Select
                value={language}
                options={[
                  { id: "zh", name: t("settings.system.languageZh") },
                  { id: "en", name: t("settings.system.languageEn") },
                ]}
                ariaLabel={t("settings.system.language")}
                onChange={(code) => void changeLanguage(code)}
              />
            </div>
          </SettingsRow>
          {spokenOptions !== null && spokenOptions.length > 1 && (
            <SettingsRow title={t("settings.system.asrLanguage")} desc={t("settings.system.asrLanguageDesc")}>
              <div className="pz-system-select">
                <Select
                  value={selectedSpokenLanguage(config, modelId, spokenOptions)}
                  options={spokenOptions.map((code) => ({ id: code, name: t(`settings.system.asrLang.${code}`) }))}
                  ariaLabel={t("settings.system.asrLanguage")}
                  onChange={(code) =>
                    save({ modelLanguagePrefs: withSpokenLanguage(configRef.current.modelLanguagePrefs, modelId, code, spokenOptions) })
                  }
                />
              </div>
            </SettingsRow>
          )}
          <Collapsible open={chineseScriptShown}>
            <SettingsRow title={t("settings.system.outputScript")} desc={t("settings.system.outputScriptDesc")}>
              <div className="pz-system-select">
                <Select
                  value={outputScript}
                  options={[
                    { id: "zh-CN", name: t("settings.system.outputScriptZhCN") },
                    { id: "zh-TW", name: t("settings.system.outputScriptZhTW") },
                  ]}
                  ariaLabel={t("settings.system.outputScript")}
                  onChange={(id) => {
                    const script = id === "zh-TW" ? "zh-TW" : "zh-CN";
                    setOutputScript(script);
                    save({ outputScript: script });
                  }}
                />
              </div>
            </SettingsRow>
          </Collapsible>
          <Collapsible open={spellingShown}>
            <SettingsRow title={t("voiceModes.spelling.title")} desc={t("voiceModes.spelling.desc")}>
              <div className="pz-system-select">
                <Select
                  value={voiceModes.englishSpelling}
                  options={(["auto", "us", "uk"] as const).map((id) => ({ id, name: t(`voiceModes.spelling.${id}`) }))}
                  ariaLabel={t("voiceModes.spelling.title")}
                  onChange={(id) => writeVoiceModes({ englishSpelling: id as EnglishSpelling })}
                />
              </div>
            </SettingsRow>
          </Collapsible>
          <SettingsRow title={t("settings.system.cjkAsciiSpacing")} desc={t("settings.system.cjkAsciiSpacingDesc")}>
            {spacing === null ? (
              <LoadingPill />
            ) : (
              <SegmentedControl
                size="small"
                ariaLabel={t("settings.system.cjkAsciiSpacing")}
                value={spacing}
                options={[
                  { id: "auto", label: t("settings.system.spacingAuto") },
                  { id: "space", label: t("settings.system.spacingSpace") },
                  { id: "none", label: t("settings.system.spacingNone") },
                ]}
                onChange={(id) => void writeSpacing(parseSpacing(id))}
              />
            )}
          </SettingsRow>
          <SettingsRow title={t("settings.system.punctuationStyle")} desc={t("settings.system.punctuationStyleDesc")}>
            {punctuation === null ? (
              <LoadingPill />
            ) : (
              <SegmentedControl
                size="small"
                ariaLabel={t("settings.system.punctuationStyle")}
                value={punctuation}
                options={[
                  { id: "smart", label: t("settings.system.punctSmart") },
                  { id: "full", label: t("settings.system.punctFull") },
                  { id: "minimal", label: t("settings.system.punctMinimal") },
                ]}
                onChange={(id) => void writePunctuation(parsePunctuation(id))}
              />
            )}
          </SettingsRow>
        </Section>

        <Section title={t("settings.system.sectionAudio")}>
          <MicrophoneSetting config={config} onSave={onSave} />
        </Section>

        <Section title={t("settings.system.sectionGeneral")}>
          <SettingsRow
            title={t("settings.system.autostart")}
            desc={loginLine ? t("settings.system.autostartDescSway", { line: loginLine }) : t("settings.system.autostartDesc")}
          >
            <Switch
              label={t("settings.system.autostart")}
              on={autoStart}
              disabled={autostartBusy}
              onChange={(on) => void toggleAutostart(on)}
            />
          </SettingsRow>
          <SettingsRow title={t("settings.system.checkUpdates")} desc={t("settings.system.checkUpdatesDesc")}>
            <Switch label={t("settings.system.checkUpdates")} on={checkUpdates} onChange={(on) => void toggleCheckUpdates(on)} />
          </SettingsRow>
        </Section>
        {!loginLine && <p className="pz-system-tip">{t("settings.system.autostartTip")}</p>}
        {error && (
          <p key={error.count} className="pz-system-error" role="alert" data-count={error.count}>
            {error.text}
          </p>
        )}

        <section className="pz-system-section pz-system-advanced" aria-label={t("settings.system.advancedTitle")}>
          <button
            type="button"
            className="pz-system-advanced-toggle"
            aria-expanded={advancedOpen}
            onClick={() => setAdvancedOpen((o) => !o)}
          >
            <span>{t("settings.system.advancedTitle")}</span>
            <ChevronDown size={14} aria-hidden="true" className="pz-system-advanced-chevron" />
          </button>
          <Collapsible open={advancedOpen}>
            <SettingsGroup>
              <SettingsRow title={t("settings.system.lowLatency")} desc={t(platformKey("settings.system.lowLatencyDesc"))}>
                {preroll === null ? (
                  <LoadingPill />
                ) : (
                  <Switch label={t("settings.system.lowLatency")} on={preroll} onChange={(on) => void writePreroll(on)} />
                )}
              </SettingsRow>
              <SettingsRow title={t("settings.system.experimentalPanels")} desc={t("settings.system.experimentalPanelsDesc")}>
                <Switch label={t("settings.system.experimentalPanels")} on={experimental} onChange={toggleExperimental} />
              </SettingsRow>
              <SettingsRow
                title={t("settings.system.logDirectory")}
                desc={
                  logDir === null ? (
                    <span className="pz-system-path-skeleton" aria-hidden="true" />
                  ) : (
                    <span className="pz-system-path" title={logDir}>
                      {logDir}
                    </span>
                  )
                }
              >
                <button type="button" className="pz-btn pz-btn-secondary" onClick={() => void openLogDir()}>
                  {t("settings.system.openDirectory")}
                </button>
              </SettingsRow>
            </SettingsGroup>
          </Collapsible>
        </section>
      </div>
    </ViewFrame>
  );
}

/** The dictation key: its key caps, shown (not changed) here; a skeleton until the preferences were read. */
function KeyboardShortcutRow() {
  const { t } = useTranslation();
  const trigger = useTriggerDisplay();
  return (
    <SettingsRow title={t("holdTrigger.keyboard.title")} desc={t("holdTrigger.keyboard.descWin")}>
      {trigger.loaded ? <KeyCaps caps={trigger.keyboardKeycaps} size="small" /> : <LoadingPill />}
    </SettingsRow>
  );
}
