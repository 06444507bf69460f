import { useEffect, useId, useRef, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { Modal } from "./Modal";

export interface ConfirmDialogProps {
  isOpen: boolean;
  title: ReactNode;
  message?: ReactNode;
  detail?: ReactNode;
  confirmText?: string;
  cancelText?: string;
  variant?: "default" | "danger";
  busy?: boolean;
  onConfirm: () => void;
  onCancel: () => void;
}

/** Asks before an action; the danger form colours the confirm button red. */
export function ConfirmDialog({
  isOpen,
  title,
  message,
  detail,
  confirmText,
  cancelText,
  variant = "default",
  busy = false,
  onConfirm,
  onCancel,
}: ConfirmDialogProps) {
  const { t } = useTranslation();
  const titleId = useId();
  const messageId = useId();
  const cancelRef = useRef<HTMLButtonElement>(null);

  useEffect(() => {
    if (!isOpen) return;
    const frame = requestAnimationFrame(() => cancelRef.current?.focus());
    return () => cancelAnimationFrame(frame);
  }, [isOpen]);

  return (
    <Modal
      open={isOpen}
      onClose={onCancel}
      busy={busy}
      role="alertdialog"
      labelledBy={titleId}
      describedBy={message !== undefined ? messageId : undefined}
      maxWidth={400}
      panelClassName="pz-confirm"
    >
      <h2 id={titleId} className="pz-confirm-title">
        {title}
      </h2>
      {message !== undefined &&
        (typeof message === "string" ? (
          <p id={messageId} className="pz-confirm-message">
            {message}
          </p>
        ) : (
          <div id={messageId} className="pz-confirm-message">
            {message}
          </div>
        ))}
      {detail !== undefined && <p className="pz-confirm-detail">{detail}</p>}
      <div className="pz-confirm-actions">
        <button ref={cancelRef} type="button" className="pz-btn pz-btn-secondary" disabled={busy} onClick={onCancel}>
          {cancelText ?? t("common.cancel")}
        </button>
        <button
          type="button"
          className={variant === "danger" ? "pz-btn pz-btn-danger" : "pz-btn pz-btn-primary"}
          data-variant={variant}
          disabled={busy}
          onClick={onConfirm}
        >
          {confirmText ?? t("common.confirm")}
        </button>
      </div>
    </Modal>
  );
}
