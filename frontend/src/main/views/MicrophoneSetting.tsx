import { useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { getSettings, setSettings } from "../../shared/commands";
import { createLogger, errorText } from "../../shared/logger";
import { LoadingPill, Select, SettingsRow } from "../components";
import { Subscriptions } from "../listeners";
import {
  CLIPPING_PEAK,
  enqueueMicTest,
  FLOOR_DB,
  judgeLevel,
  listenMicLevels,
  listNativeMicrophones,
  meterFraction,
  startMicLevelTest,
  stopMicLevelTest,
  type MicLevelQuality,
  type MicLevelTestStart,
} from "../onboarding/micLevelTest";
import { listWebviewInputs, matchDevice, requestMicPermission } from "../services/audio";
import type { LoadedConfig } from "../services/config";
import { microphoneOptions, missingMicrophone, readNativeMicrophones, type NativeMicrophones } from "./systemSettingsModel";

const log = createLogger("MicrophoneSetting");

export type MicTestPhase = "idle" | "starting" | "running" | "error";

interface PeakHold {
  maxDb: number;
  maxPeak: number;
  seen: boolean;
}

const NO_HOLD: PeakHold = { maxDb: FLOOR_DB, maxPeak: 0, seen: false };

const VERDICT_KEYS: Record<MicLevelQuality, string> = {
  clipping: "settings.system.micTestClipping",
  silent: "settings.system.micTestSilent",
  quiet: "settings.system.micTestQuiet",
  good: "settings.system.micTestGood",
};

export interface MicrophoneSettingProps {
  config: LoadedConfig;
  onSave: (config: LoadedConfig) => void;
}

/**
 * The default microphone: the native device list, the choice (stored as the preferences'
 * `nativeMicrophone` and, mapped to a webview device id, as the configuration's
 * `defaultMicrophone`) and a level test with its meter and verdict.
 */
export function MicrophoneSetting({ config, onSave }: MicrophoneSettingProps) {
  const { t } = useTranslation();
  const [list, setList] = useState<NativeMicrophones | null>(null);
  const [listFailed, setListFailed] = useState(false);
  const [busy, setBusy] = useState(false);
  const [phase, setPhaseState] = useState<MicTestPhase>("idle");
  const [level, setLevel] = useState({ db: FLOOR_DB, peak: 0 });
  const [hold, setHold] = useState<PeakHold>(NO_HOLD);
  const [running, setRunning] = useState<{ device: string; maxSecs: number } | null>(null);

  const configRef = useRef(config);
  configRef.current = config;
  const live = useRef(true);
  const phaseRef = useRef<MicTestPhase>("idle");
  const testId = useRef<number | null>(null);
  const runs = useRef(0);
  const lists = useRef(0);

  const setPhase = useCallback((next: MicTestPhase) => {
    phaseRef.current = next;
    if (live.current) setPhaseState(next);
  }, []);

  const reload = useCallback(async () => {
    const number = ++lists.current;
    try {
      const answer = readNativeMicrophones(await listNativeMicrophones());
      if (!live.current || number !== lists.current) return;
      setList(answer);
      setListFailed(false);
    } catch (error) {
      log.error(`Failed to list native microphones: ${errorText(error)}`);
      if (live.current && number === lists.current) setListFailed(true);
    }
  }, []);

  /** Stops a starting or running test; an error phase stays. */
  const stopTest = useCallback(async () => {
    const current = phaseRef.current;
    if (current !== "starting" && current !== "running") return;
    runs.current++;
    testId.current = null;
    setPhase("idle");
    try {
      await enqueueMicTest(stopMicLevelTest);
    } catch (error) {
      log.warn(`Failed to stop mic level test: ${errorText(error)}`);
    }
  }, [setPhase]);

  const startTest = async () => {
    const run = ++runs.current;
    testId.current = null;
    setPhase("starting");
    setLevel({ db: FLOOR_DB, peak: 0 });
    setHold(NO_HOLD);
    setRunning(null);
    let answer: MicLevelTestStart;
    try {
      answer = await enqueueMicTest(startMicLevelTest);
    } catch (error) {
      if (run !== runs.current) return;
      log.error(`Mic level test failed: ${errorText(error)}`);
      setPhase("error");
      return;
    }
    // Without a test id no level could be told apart from another test's: end it as failed.
    if (typeof answer?.testId !== "number") {
      void enqueueMicTest(stopMicLevelTest).catch(() => undefined);
      if (run !== runs.current) return;
      log.error(`Mic level test failed: unexpected answer ${JSON.stringify(answer)}`);
      setPhase("error");
      return;
    }
    // Stopped (or the view closed) meanwhile: the stop queued behind this start ends the test.
    if (run !== runs.current || !live.current) return;
    testId.current = answer.testId;
    setRunning({
      device: typeof answer.device === "string" ? answer.device : "",
      maxSecs: typeof answer.maxSecs === "number" ? answer.maxSecs : 0,
    });
    setPhase("running");
  };

  useEffect(() => {
    live.current = true;
    void reload();
    const subscriptions = new Subscriptions(log);
    subscriptions.adopt(
      listenMicLevels(
        (event) => {
          if (testId.current === null || event.testId !== testId.current) return;
          setLevel({ db: event.rmsDb, peak: event.peak });
          setHold((h) => ({ maxDb: Math.max(h.maxDb, event.rmsDb), maxPeak: Math.max(h.maxPeak, event.peak), seen: true }));
        },
        (ended) => {
          if (testId.current === null || ended.testId !== testId.current) return;
          testId.current = null;
          runs.current++;
          setPhase(ended.reason === "error" ? "error" : "idle");
        },
      ),
      "mic-level-test",
    );
    // A running test ends when the page is hidden or unloaded.
    const onHidden = () => {
      if (document.visibilityState === "hidden") void stopTest();
    };
    subscriptions.onWindow("visibilitychange", onHidden, document);
    subscriptions.onWindow("pagehide", () => void stopTest());
    subscriptions.onWindow("beforeunload", () => void stopTest());
    return () => {
      live.current = false;
      subscriptions.close();
      void stopTest();
    };
  }, [reload, stopTest]);

  const choose = async (name: string) => {
    await stopTest();
    setBusy(true);
    setList((l) => (l ? { ...l, selected: name } : l));
    try {
      const settings = await getSettings();
      await setSettings({ ...settings, nativeMicrophone: name });
      let mapped = "";
      if (name !== "" && (await requestMicPermission())) mapped = matchDevice(name, await listWebviewInputs());
      const current = configRef.current;
      const saved = typeof current.defaultMicrophone === "string" ? current.defaultMicrophone : "";
      if (saved !== mapped) onSave({ ...current, defaultMicrophone: mapped });
    } catch (error) {
      log.error(`Failed to save microphone: ${errorText(error)}`);
    } finally {
      if (live.current) setBusy(false);
      await reload();
    }
  };

  const autoLabel = t("settings.system.autoMic");
  const testing = phase === "starting" || phase === "running";
  const options = list ? microphoneOptions(list, autoLabel, t("settings.system.micNotConnectedSuffix")) : [];
  const missing = list !== null && missingMicrophone(list);

  const desc = (
    <>
      {t("settings.system.defaultMicDesc")}
      {listFailed && (
        <span className="pz-system-note" data-tone="red" role="alert">
          {t("settings.system.micListError")}
        </span>
      )}
      {!listFailed && list && missing && (
        <span className="pz-system-note" data-tone="amber">
          {t("settings.system.micNotConnected", { name: list.selected, fallback: list.effective || autoLabel })}
        </span>
      )}
    </>
  );

  const verdict = hold.seen ? judgeLevel(hold.maxPeak, hold.maxDb) : null;
  const extra =
    testing || verdict !== null || phase === "error" ? (
      <div className="pz-mic-test" data-phase={phase}>
        {testing && (
          <>
            <div
              className="pz-mic-meter"
              role="meter"
              aria-label={t("settings.system.defaultMic")}
              aria-valuemin={0}
              aria-valuemax={100}
              aria-valuenow={Math.round(meterFraction(level.db) * 100)}
              data-clipping={level.peak >= CLIPPING_PEAK ? "true" : undefined}
            >
              <span className="pz-mic-meter-fill" style={{ width: `${meterFraction(level.db) * 100}%` }} />
            </div>
            <p className="pz-mic-test-text">
              {phase === "running" && running
                ? t("settings.system.micTestListening", { name: running.device, secs: running.maxSecs })
                : t("settings.system.micTestStarting")}
            </p>
          </>
        )}
        {phase === "error" && (
          <p className="pz-mic-test-text" data-tone="red">
            {t("settings.system.micTestError")}
          </p>
        )}
        {verdict !== null && (
          <p className="pz-mic-verdict" data-verdict={verdict}>
            {t(VERDICT_KEYS[verdict])}
          </p>
        )}
      </div>
    ) : undefined;

  return (
    <SettingsRow title={t("settings.system.defaultMic")} desc={desc} extra={extra}>
      {list === null && !listFailed ? (
        <LoadingPill />
      ) : (
        <>
          <div className="pz-system-select">
            <Select
              value={list?.selected ?? ""}
              options={options}
              disabled={busy || listFailed}
              ariaLabel={t("settings.system.defaultMic")}
              onChange={(name) => void choose(name)}
            />
          </div>
          <button
            type="button"
            className="pz-btn pz-btn-secondary pz-mic-test-button"
            disabled={busy}
            onClick={() => void (testing ? stopTest() : startTest())}
          >
            {testing ? t("settings.system.micTestStop") : t("settings.system.micTest")}
          </button>
        </>
      )}
    </SettingsRow>
  );
}
