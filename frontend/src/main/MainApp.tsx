import { useTranslation } from "react-i18next";
import { ToastProvider } from "./components";

/**
 * The main window's root. The shell with its sidebar and views mounts inside the toast queue; until
 * it is there the page shows the brand and the tagline.
 */
export function MainApp() {
  const { t } = useTranslation();
  return (
    <ToastProvider>
      <div className="pz-app" data-page="main">
        <div className="pz-app-brand">
          <img src="/logo.png" alt="" />
          <span>Pelzan</span>
        </div>
        <div className="pz-app-stage">
          <p data-testid="tagline">{t("app.tagline")}</p>
          <p className="pz-mono" data-testid="version">
            pelzan-desktop
          </p>
        </div>
      </div>
    </ToastProvider>
  );
}
