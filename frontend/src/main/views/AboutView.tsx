import { useTranslation } from "react-i18next";
import type { VersionInfo } from "../services/updater";
import { ViewFrame } from "./ViewFrame";

export interface AboutViewProps {
  onUpdateAvailable: (info: VersionInfo) => void;
}

/** The About tab of the settings page. */
export function AboutView(_props: AboutViewProps) {
  const { t } = useTranslation();
  return <ViewFrame view="settings-about" title={t("settings.tabs.about")} />;
}
