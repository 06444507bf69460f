/** Texts a dictation could not deliver, at the top of every page, each with copy and dismiss. */
import { useTranslation } from "react-i18next";
import { deliveryWarningKey } from "../../shared/blanks";
import { createLogger, errorText } from "../../shared/logger";
import { useToast } from "../components";
import type { RecoveryDraft } from "../dictation/controller";

const log = createLogger("pelzan");

export interface RecoveryDraftsProps {
  drafts: readonly RecoveryDraft[];
  onEdit: (id: number, text: string) => void;
  onDismiss: (id: number) => void;
}

export function RecoveryDrafts({ drafts, onEdit, onDismiss }: RecoveryDraftsProps) {
  const { t } = useTranslation();
  const { showToast } = useToast();
  if (drafts.length === 0) return null;

  const copy = async (text: string) => {
    try {
      await navigator.clipboard.writeText(text);
      showToast({ type: "success", title: t("review.copied") });
    } catch (error) {
      log.warn(`Copying a recovery draft failed: ${errorText(error)}`);
      showToast({ type: "error", title: t("review.copyFailed") });
    }
  };

  return (
    <div className="pz-drafts">
      {drafts.map((draft) => (
        <section key={draft.id} className="pz-draft" aria-label={t("review.recoveryDraft")} data-draft={draft.id}>
          <h2 className="pz-draft-label">{t("review.recoveryDraft")}</h2>
          <p className="pz-draft-explain">{t(deliveryWarningKey(draft.warning ?? "notInserted"))}</p>
          <textarea
            className="pz-draft-text"
            aria-label={t("review.recoveryDraft")}
            value={draft.text}
            onChange={(event) => onEdit(draft.id, event.target.value)}
          />
          <div className="pz-draft-actions">
            <button type="button" className="pz-btn pz-btn-primary" onClick={() => void copy(draft.text)}>
              {t("review.copyDraft")}
            </button>
            <button type="button" className="pz-btn pz-btn-secondary" onClick={() => onDismiss(draft.id)}>
              {t("review.dismiss")}
            </button>
          </div>
        </section>
      ))}
    </div>
  );
}
