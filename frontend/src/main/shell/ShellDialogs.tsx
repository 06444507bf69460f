/** The dialogs the shell hosts for the dictation controller and the model downloads. */
import { AlertTriangle, Info } from "lucide-react";
import { useEffect, useId, useState } from "react";
import { useTranslation } from "react-i18next";
import { Modal } from "../components";
import type { MemoryDialogInfo } from "../dictation/controller";
import type { FailedDownload } from "../downloads/modelDownloads";

/** Keeps the last non-empty value, so that a closing dialog still shows its text. */
function useLast<T>(value: T | null): T | null {
  const [last, setLast] = useState<T | null>(value);
  useEffect(() => {
    if (value !== null) setLast(value);
  }, [value]);
  return value ?? last;
}

/**
 * What the model-not-downloaded dialog tells: the missing model and the built-in model's download,
 * or, when the shipped model is missing and nothing can be downloaded in its place, that a
 * reinstall brings it back (and no download is offered).
 */
export type ModelMissing = { kind: "download"; name: string } | { kind: "reinstall"; architecture: string };

export function ModelNotDownloadedDialog({
  missing,
  onCancel,
  onDownload,
}: {
  missing: ModelMissing | null;
  onCancel: () => void;
  onDownload: () => void;
}) {
  const { t } = useTranslation();
  const titleId = useId();
  const textId = useId();
  const shown = useLast(missing);
  if (shown?.kind === "reinstall") {
    return (
      <Modal open={missing !== null} onClose={onCancel} role="alertdialog" labelledBy={titleId} describedBy={textId} maxWidth={400}>
        <div className="pz-dialog-icon" data-tone="warning">
          <AlertTriangle size={20} aria-hidden="true" />
        </div>
        <h2 id={titleId} className="pz-confirm-title">
          {t("download.builtInMissingTitle")}
        </h2>
        <p id={textId} className="pz-confirm-message">
          {t("download.builtInMissing")}
        </p>
        {shown.architecture !== "" && (
          <p className="pz-confirm-detail">{t("download.notOnThisPlatform", { architecture: shown.architecture })}</p>
        )}
        <div className="pz-dialog-actions">
          <button type="button" className="pz-btn pz-btn-primary" onClick={onCancel}>
            {t("common.ok")}
          </button>
        </div>
      </Modal>
    );
  }
  return (
    <Modal open={missing !== null} onClose={onCancel} labelledBy={titleId} describedBy={textId} maxWidth={400}>
      <h2 id={titleId} className="pz-confirm-title">
        {t("dialog.modelNotDownloaded")}
      </h2>
      <p id={textId} className="pz-confirm-message">
        {t("dialog.modelNotDownloadedDesc", { name: shown?.name ?? "" })}
      </p>
      <div className="pz-confirm-actions">
        <button type="button" className="pz-btn pz-btn-secondary" onClick={onCancel}>
          {t("dialog.cancel")}
        </button>
        <button type="button" className="pz-btn pz-btn-primary" onClick={onDownload}>
          {t("dialog.goToDownload")}
        </button>
      </div>
    </Modal>
  );
}

export function MemoryDialog({ info, onClose }: { info: MemoryDialogInfo | null; onClose: () => void }) {
  const { t } = useTranslation();
  const titleId = useId();
  const shown = useLast(info);
  return (
    <Modal open={info !== null} onClose={onClose} role="alertdialog" labelledBy={titleId} maxWidth={400}>
      <div className="pz-dialog-icon" data-tone="info">
        <Info size={20} aria-hidden="true" />
      </div>
      <h2 id={titleId} className="pz-confirm-title">
        {t("memory.insufficientTitle")}
      </h2>
      <p className="pz-confirm-message">{t("memory.modelRequires", { name: shown?.name ?? "", memory: shown?.required ?? "" })}</p>
      <p className="pz-confirm-message">{t("memory.systemAvailable", { memory: shown?.available ?? "" })}</p>
      <p className="pz-confirm-detail">{t("memory.releaseMemoryHint")}</p>
      <div className="pz-dialog-actions">
        <button type="button" className="pz-btn pz-btn-primary" onClick={onClose}>
          {t("common.ok")}
        </button>
      </div>
    </Modal>
  );
}

export function DownloadFailedDialog({
  failure,
  onLater,
  onRetry,
}: {
  failure: FailedDownload | null;
  onLater: () => void;
  onRetry: () => void;
}) {
  const { t } = useTranslation();
  const titleId = useId();
  const textId = useId();
  const shown = useLast(failure);
  return (
    <Modal open={failure !== null} onClose={onLater} role="alertdialog" labelledBy={titleId} describedBy={textId} maxWidth={400}>
      <div className="pz-dialog-icon" data-tone="warning">
        <AlertTriangle size={20} aria-hidden="true" />
      </div>
      <h2 id={titleId} className="pz-confirm-title">
        {t("download.errorTitle")}
      </h2>
      <p id={textId} className="pz-confirm-message">
        {t("download.errorDesc", { name: shown?.modelName ?? "" })}
      </p>
      <div className="pz-confirm-actions">
        <button type="button" className="pz-btn pz-btn-secondary" onClick={onLater}>
          {t("common.later")}
        </button>
        <button type="button" className="pz-btn pz-btn-primary" onClick={onRetry}>
          {t("download.retry")}
        </button>
      </div>
    </Modal>
  );
}
