import { useTranslation } from "react-i18next";

/** The pick window's root: the bubble that offers another word after an insertion. */
export function PickApp() {
  const { t } = useTranslation();
  return (
    <div className="pick-bubble" data-page="pick">
      <span data-testid="title">{t("pick.title")}</span>
    </div>
  );
}
