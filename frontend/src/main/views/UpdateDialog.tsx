import { useId } from "react";
import { useTranslation } from "react-i18next";
import { Modal } from "../components";
import type { VersionInfo } from "../services/updater";

export interface UpdateDialogProps {
  isOpen: boolean;
  onClose: () => void;
  versionInfo?: VersionInfo | null;
}

/** The update dialog: the found version, and (to come) its download and installation. */
export function UpdateDialog({ isOpen, onClose, versionInfo }: UpdateDialogProps) {
  const { t } = useTranslation();
  const titleId = useId();
  return (
    <Modal open={isOpen} onClose={onClose} labelledBy={titleId} maxWidth={440}>
      <h2 id={titleId} className="pz-confirm-title">
        {t("update.newVersionAvailable")}
      </h2>
      {versionInfo && (
        <p className="pz-confirm-message">
          {t("update.versionCompare", { current: versionInfo.currentVersion, new: versionInfo.version })}
        </p>
      )}
      <div className="pz-dialog-actions">
        <button type="button" className="pz-btn pz-btn-secondary" onClick={onClose}>
          {t("common.close")}
        </button>
      </div>
    </Modal>
  );
}
