import { useTranslation } from "react-i18next";

/** The floating panel's root; its pill follows the native panel state. */
export function FloatApp() {
  const { t } = useTranslation();
  return (
    <div className="voice-pill" data-page="float" data-status="idle">
      <span className="voice-status-dot" aria-hidden="true" />
      <span data-testid="status">{t("transcribe.status.idle")}</span>
    </div>
  );
}
