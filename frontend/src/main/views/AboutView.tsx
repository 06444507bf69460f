import { useEffect, useRef, useState } from "react";
import { Trans, useTranslation } from "react-i18next";
import { Check } from "lucide-react";
import { checkForUpdates, getCurrentVersion, type VersionInfo } from "../services/updater";
import { UpdateDialog } from "./UpdateDialog";
import { ViewFrame } from "./ViewFrame";
import "../../styles/update.css";

export interface AboutViewProps {
  onUpdateAvailable: (info: VersionInfo) => void;
}

type CheckStatus = "" | "latest" | "failed";

/** The About tab of the settings page: the product, its version and the update check. */
export function AboutView({ onUpdateAvailable }: AboutViewProps) {
  const { t, i18n } = useTranslation();
  const [version, setVersion] = useState("...");
  const [busy, setBusy] = useState(false);
  const [status, setStatus] = useState<CheckStatus>("");
  const [found, setFound] = useState<VersionInfo | null>(null);
  const [dialogOpen, setDialogOpen] = useState(false);
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    void getCurrentVersion().then((v) => {
      if (mounted.current) setVersion(v);
    });
    return () => {
      mounted.current = false;
    };
  }, []);

  const check = async () => {
    setBusy(true);
    setStatus("");
    try {
      const v = await getCurrentVersion();
      if (mounted.current) setVersion(v);
      const result = await checkForUpdates(i18n.language);
      if (!mounted.current) return;
      if (result.hasUpdate && result.versionInfo) {
        setFound(result.versionInfo);
        setDialogOpen(true);
        onUpdateAvailable(result.versionInfo);
      } else {
        setStatus("latest");
      }
    } catch (error) {
      console.error("Check update failed:", error);
      if (mounted.current) setStatus("failed");
    } finally {
      if (mounted.current) setBusy(false);
    }
  };

  return (
    <ViewFrame view="settings-about" title={t("settings.tabs.about")}>
      <div className="pz-about">
        <div className="pz-about-hero">
          <img className="pz-about-logo" src="/logo.png" alt="" />
          <h2 className="pz-about-name">Pelzan</h2>
          <p className="pz-about-subtitle">{t("settings.about.subtitle")}</p>
        </div>
        <div className="pz-about-panel">
          <p className="pz-about-description">
            <Trans i18nKey="settings.about.description" components={{ b: <strong /> }} />
          </p>
          <p className="pz-about-privacy">
            <Check size={14} aria-hidden="true" />
            <span>{t("settings.about.privacy")}</span>
          </p>
        </div>
        <section className="pz-about-panel" aria-label={t("settings.about.update")}>
          <h3 className="pz-about-panel-title">{t("settings.about.update")}</h3>
          <div className="pz-about-update-row">
            <div>
              <div className="pz-about-version">{t("settings.about.currentVersion", { version })}</div>
              {status && (
                <div className="pz-about-status" role="status" data-tone={status === "failed" ? "error" : undefined}>
                  {status === "latest" ? t("settings.about.latestVersion") : t("settings.about.checkFailed")}
                </div>
              )}
            </div>
            <button
              type="button"
              className="pz-btn pz-btn-secondary pz-about-check"
              disabled={busy}
              aria-busy={busy || undefined}
              onClick={() => void check()}
            >
              {busy && <span className="pz-update-spinner" aria-hidden="true" />}
              {busy ? t("settings.about.checking") : t("settings.about.checkUpdate")}
            </button>
          </div>
        </section>
      </div>
      <UpdateDialog isOpen={dialogOpen} onClose={() => setDialogOpen(false)} versionInfo={found} />
    </ViewFrame>
  );
}
