import { useCallback, useEffect, useId, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { X } from "lucide-react";
import { createLogger, errorText } from "../../shared/logger";
import { Modal } from "../components";
import {
  cancelDownload,
  checkForUpdates,
  downloadAndInstall,
  formatMegabytes,
  releaseNotesFor,
  type DownloadProgress,
  type VersionInfo,
} from "../services/updater";
import "../../styles/update.css";

const log = createLogger("updater");

/** After closing, the dialog forgets what it showed once its exit has run. */
export const RESET_AFTER_CLOSE_MS = 160;
/** The download starts this long after "Install now", so the downloading view shows first. */
export const DOWNLOAD_START_DELAY_MS = 100;

export type UpdateDialogState = "idle" | "checking" | "available" | "downloading" | "error";

const NO_PROGRESS: DownloadProgress = { downloaded: 0, totalSize: 0, progress: 0 };

export interface UpdateDialogProps {
  isOpen: boolean;
  onClose: () => void;
  versionInfo?: VersionInfo | null;
}

/** The bar's filled share: at least 2 % once any byte arrived, at most all of it. */
export function progressFraction(p: DownloadProgress): number {
  return Math.max(p.downloaded > 0 ? 0.02 : 0, Math.min(1, p.progress / 100));
}

/**
 * The update dialog: shows a found version with its notes, downloads and installs it with a
 * progress bar, and can be cancelled or retried. Opened without version information it checks
 * first and closes again when there is nothing newer.
 */
export function UpdateDialog({ isOpen, onClose, versionInfo }: UpdateDialogProps) {
  const { t, i18n } = useTranslation();
  const titleId = useId();
  const [state, setState] = useState<UpdateDialogState>("idle");
  const [info, setInfo] = useState<VersionInfo | null>(null);
  const [progress, setProgress] = useState<DownloadProgress>(NO_PROGRESS);
  const [error, setError] = useState("");
  const cancelled = useRef(false);
  // Every opening, check and download takes a new number; answers of an older one are dropped.
  const attempt = useRef(0);
  const startTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const onCloseRef = useRef(onClose);
  onCloseRef.current = onClose;
  const languageRef = useRef(i18n.language);
  languageRef.current = i18n.language;

  const check = useCallback(() => {
    const mine = ++attempt.current;
    setState("checking");
    checkForUpdates(languageRef.current).then(
      (result) => {
        if (attempt.current !== mine) return;
        if (result.hasUpdate && result.versionInfo) {
          setInfo(result.versionInfo);
          setState("available");
        } else {
          onCloseRef.current();
        }
      },
      (failure) => {
        if (attempt.current !== mine) return;
        setError(errorText(failure));
        setState("error");
      },
    );
  }, []);

  // The information passed in counts at the moment of opening; a later change while open (the
  // shell's background check finding the version again) must not restart a download in progress.
  const versionInfoRef = useRef(versionInfo);
  versionInfoRef.current = versionInfo;
  useEffect(() => {
    if (!isOpen) {
      attempt.current++;
      const reset = setTimeout(() => {
        setState("idle");
        setProgress(NO_PROGRESS);
        setInfo(null);
        setError("");
      }, RESET_AFTER_CLOSE_MS);
      return () => clearTimeout(reset);
    }
    const given = versionInfoRef.current;
    if (given) {
      attempt.current++;
      setInfo(given);
      setError("");
      setState("available");
    } else {
      check();
    }
    return undefined;
  }, [isOpen, check]);

  useEffect(
    () => () => {
      attempt.current++;
      if (startTimer.current !== null) clearTimeout(startTimer.current);
    },
    [],
  );

  const install = () => {
    cancelled.current = false;
    const mine = ++attempt.current;
    setState("downloading");
    setProgress(NO_PROGRESS);
    setError("");
    startTimer.current = setTimeout(() => {
      startTimer.current = null;
      downloadAndInstall((next) => {
        if (attempt.current === mine) setProgress(next);
      }, languageRef.current).catch((failure) => {
        if (cancelled.current) {
          log.info("[UpdateDialog] Download cancelled by user, ignoring error");
          return;
        }
        if (attempt.current !== mine) return;
        setError(errorText(failure));
        setState("error");
      });
    }, DOWNLOAD_START_DELAY_MS);
  };

  const cancel = () => {
    cancelled.current = true;
    attempt.current++;
    if (startTimer.current !== null) {
      clearTimeout(startTimer.current);
      startTimer.current = null;
    }
    void cancelDownload();
    setState("available");
    setProgress(NO_PROGRESS);
  };

  const tryAgain = () => {
    setState("idle");
    setError("");
    check();
  };

  const shown: UpdateDialogState = state === "idle" ? (versionInfo ? "available" : "checking") : state;
  const current = info ?? versionInfo ?? null;
  const downloading = shown === "downloading";
  const notes = current?.body ? releaseNotesFor(current.body, i18n.language) : "";
  const totalKnown = progress.totalSize > 0;

  return (
    <Modal
      open={isOpen}
      onClose={onClose}
      busy={downloading}
      labelledBy={titleId}
      maxWidth={440}
      panelClassName="pz-update"
    >
      {shown === "checking" ? (
        <div className="pz-update-checking" role="status" data-state="checking">
          <span className="pz-update-spinner" aria-hidden="true" />
          <span id={titleId}>{t("settings.about.checking")}</span>
        </div>
      ) : (
        <div className="pz-update-body" data-state={shown}>
          <div className="pz-update-header">
            <h2 id={titleId} className="pz-confirm-title">
              {t("update.newVersionAvailable")}
            </h2>
            {!downloading && (
              <button type="button" className="pz-update-close" aria-label={t("common.close")} onClick={onClose}>
                <X size={16} aria-hidden="true" />
              </button>
            )}
          </div>
          {current && (
            <p className="pz-update-versions">
              {t("update.versionCompare", { current: current.currentVersion, new: current.version })}
            </p>
          )}
          {notes && (
            <div className="pz-update-notes">
              <h3 className="pz-update-notes-title">{t("update.changelog")}</h3>
              <div className="pz-update-notes-text">{notes}</div>
            </div>
          )}
          {downloading && (
            <div className="pz-update-progress">
              <div className="pz-update-progress-label">
                {t("update.downloading")}{" "}
                {totalKnown ? `${Math.round(progress.progress)}%` : formatMegabytes(progress.downloaded)}
              </div>
              <div
                className="pz-update-bar"
                role="progressbar"
                aria-valuemin={0}
                aria-valuemax={100}
                aria-valuenow={Math.round(progressFraction(progress) * 100)}
              >
                <div className="pz-update-bar-fill" style={{ width: `${progressFraction(progress) * 100}%` }} />
              </div>
              <div className="pz-update-progress-sizes">
                {totalKnown
                  ? `${formatMegabytes(progress.downloaded) || "0.0 MB"} / ${formatMegabytes(progress.totalSize)}`
                  : `${t("update.downloaded")} ${formatMegabytes(progress.downloaded)}`}
              </div>
            </div>
          )}
          {shown === "error" && (
            <p className="pz-update-error" role="alert">
              {error}
            </p>
          )}
          <div className="pz-dialog-actions">
            {shown === "available" && (
              <button type="button" className="pz-btn pz-btn-primary" onClick={install}>
                {t("update.installNow")}
              </button>
            )}
            {downloading && (
              <button type="button" className="pz-btn pz-btn-secondary" onClick={cancel}>
                {t("update.cancel")}
              </button>
            )}
            {shown === "error" && (
              <button type="button" className="pz-btn pz-btn-primary" onClick={tryAgain}>
                {t("update.tryAgain")}
              </button>
            )}
          </div>
        </div>
      )}
    </Modal>
  );
}
