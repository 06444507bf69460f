import { useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import type { UnlistenFn } from "../../bridge/event";
import { createLogger, errorText } from "../../shared/logger";
import { MicIcon, ReplayIcon } from "./icons";
import {
  enqueueMicTest,
  FLOOR_DB,
  HEARD_DB,
  judgeLevel,
  listenMicLevels,
  SILENT_HINT_MS,
  startMicLevelTest,
  stopMicLevelTest,
  type MicLevel,
  type MicLevelEnded,
  type MicLevelQuality,
  type MicTestEndReason,
} from "./micLevelTest";
import { MicLevelMeter } from "./MicLevelMeter";
import { StepFrame, type Direction } from "./StepFrame";

const log = createLogger("Onboarding");

type Status =
  | { kind: "starting" }
  | { kind: "running" }
  | { kind: "ended"; reason: MicTestEndReason }
  | { kind: "error" };

type Tone = "error" | "muted" | "warn" | "good";

/** The status line: the first matching row wins. */
export function micStatusLine(status: Status, quality: MicLevelQuality | null, silentHint: boolean): { tone: Tone; key: string } {
  if (status.kind === "error") return { tone: "error", key: "onboarding.micTest.error" };
  if (status.kind === "starting") return { tone: "muted", key: "onboarding.micTest.starting" };
  if (quality === "clipping") return { tone: "warn", key: "onboarding.micTest.clipping" };
  if (quality === "quiet") return { tone: "warn", key: "onboarding.micTest.quiet" };
  if (quality === "good") return { tone: "good", key: "onboarding.micTest.good" };
  if (status.kind === "ended" && status.reason === "stopped") return { tone: "muted", key: "onboarding.micTest.stopped" };
  if (status.kind === "ended" || silentHint) return { tone: "warn", key: "onboarding.micTest.silent" };
  return { tone: "muted", key: "onboarding.micTest.prompt" };
}

export interface MicrophoneStepProps {
  eyebrow: string;
  direction: Direction;
  onBack: () => void;
  onContinue: () => void;
}

/** The live input-level check of the dictation microphone. */
export function MicrophoneStep({ eyebrow, direction, onBack, onContinue }: MicrophoneStepProps) {
  const { t } = useTranslation();
  const [status, setStatus] = useState<Status>({ kind: "starting" });
  const [device, setDevice] = useState<{ name: string; fellBack: boolean } | null>(null);
  const [levelDb, setLevelDb] = useState(FLOOR_DB);
  const [peak, setPeak] = useState(0);
  const [best, setBest] = useState({ db: FLOOR_DB, peak: 0 });
  const [silentHint, setSilentHint] = useState(false);
  const [retry, setRetry] = useState(0);
  const [leaving, setLeaving] = useState(false);
  const runCounter = useRef(0);
  const startedRun = useRef<number | null>(null);
  const testId = useRef<number | null>(null);

  const resetLevel = () => {
    setLevelDb(FLOOR_DB);
    setPeak(0);
  };

  const start = useCallback(() => {
    const run = ++runCounter.current;
    startedRun.current = run;
    testId.current = null;
    setStatus({ kind: "starting" });
    resetLevel();
    setBest({ db: FLOOR_DB, peak: 0 });
    setSilentHint(false);
    return enqueueMicTest(async () => {
      if (runCounter.current !== run) return;
      try {
        const answer = await startMicLevelTest();
        if (runCounter.current !== run) return;
        testId.current = typeof answer?.testId === "number" ? answer.testId : null;
        setDevice(typeof answer?.device === "string" && answer.device !== "" ? { name: answer.device, fellBack: answer.fellBack === true } : null);
        setStatus({ kind: "running" });
      } catch (error) {
        if (runCounter.current !== run) return;
        log.warn(`mic level test failed: ${errorText(error)}`);
        startedRun.current = null;
        setStatus({ kind: "error" });
      }
    });
  }, []);

  const stop = useCallback((reason?: MicTestEndReason): Promise<void> => {
    const active = startedRun.current !== null || testId.current !== null;
    startedRun.current = null;
    testId.current = null;
    runCounter.current++;
    const done = enqueueMicTest(async () => {
      if (!active) return;
      try {
        await stopMicLevelTest();
      } catch (error) {
        log.warn(`stop mic test: ${errorText(error)}`);
      }
    });
    if (reason) setStatus((s) => (s.kind === "error" ? s : { kind: "ended", reason }));
    resetLevel();
    return done;
  }, []);

  useEffect(() => {
    let closed = false;
    let unlisten: UnlistenFn | null = null;
    setStatus({ kind: "starting" });
    const onLevel = (level: MicLevel) => {
      if (testId.current === null || level.testId !== testId.current) return;
      setLevelDb(level.rmsDb);
      setPeak(level.peak);
      setBest((b) => (level.rmsDb > b.db || level.peak > b.peak ? { db: Math.max(b.db, level.rmsDb), peak: Math.max(b.peak, level.peak) } : b));
    };
    const onEnded = (ended: MicLevelEnded) => {
      if (testId.current === null || ended.testId !== testId.current) return;
      startedRun.current = null;
      testId.current = null;
      resetLevel();
      setStatus(ended.reason === "error" ? { kind: "error" } : { kind: "ended", reason: ended.reason });
    };
    listenMicLevels(onLevel, onEnded).then(
      (stopListening) => {
        if (closed) {
          stopListening();
          return;
        }
        unlisten = stopListening;
        if (document.visibilityState === "hidden") void stop("stopped");
        else void start();
      },
      (error) => {
        if (closed) return;
        log.warn(`mic level listener: ${errorText(error)}`);
        setStatus({ kind: "error" });
      },
    );
    const onVisibility = () => {
      if (document.visibilityState === "hidden" && (startedRun.current !== null || testId.current !== null)) void stop("stopped");
    };
    const onPageHide = () => void stop();
    document.addEventListener("visibilitychange", onVisibility);
    window.addEventListener("pagehide", onPageHide);
    return () => {
      closed = true;
      document.removeEventListener("visibilitychange", onVisibility);
      window.removeEventListener("pagehide", onPageHide);
      unlisten?.();
      void stop();
    };
  }, [retry, start, stop]);

  const running = status.kind === "running";
  const heard = best.db >= HEARD_DB;

  useEffect(() => {
    if (!running || heard) return;
    const timer = setTimeout(() => setSilentHint(true), SILENT_HINT_MS);
    return () => {
      clearTimeout(timer);
      setSilentHint(false);
    };
  }, [running, heard]);

  const quality = heard ? judgeLevel(best.peak, best.db) : null;
  const line = micStatusLine(status, quality, silentHint);

  const leave = (then: () => void) => {
    if (leaving) return;
    setLeaving(true);
    void stop().then(then);
  };

  const canRetry = status.kind === "ended" || status.kind === "error";
  return (
    <StepFrame
      stepKey="microphone"
      direction={direction}
      eyebrow={eyebrow}
      title={t("onboarding.micTest.title")}
      description={t("onboarding.micTest.desc")}
      footerDisabled={leaving}
      back={{ label: t("onboarding.micTest.back"), onClick: () => leave(onBack) }}
      secondary={
        canRetry ? { label: t("onboarding.micTest.retry"), icon: <ReplayIcon />, onClick: () => setRetry((n) => n + 1) } : undefined
      }
      primary={{
        label: quality !== null && quality !== "clipping" ? t("onboarding.micTest.continue") : t("onboarding.micTest.continueAnyway"),
        onClick: () => leave(onContinue),
      }}
      side={<MicLevelMeter levelDb={levelDb} peak={peak} running={running} />}
    >
      <div className="pz-mic-device">
        <MicIcon />
        <span className="pz-mic-device-name">{device?.name ?? t("onboarding.micTest.deviceUnknown")}</span>
        {running && <span className="pz-live-dot" aria-hidden="true" />}
      </div>
      <p className="pz-mic-status" data-tone={line.tone} role={line.tone === "error" ? "alert" : "status"}>
        {t(line.key)}
      </p>
      {device?.fellBack && <p className="pz-mic-note">{t("onboarding.micTest.fellBack", { name: device.name })}</p>}
      <p className="pz-mic-note">{t("onboarding.micTest.changeLater")}</p>
    </StepFrame>
  );
}
