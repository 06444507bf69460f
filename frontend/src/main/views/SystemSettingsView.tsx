import { useTranslation } from "react-i18next";
import type { LoadedConfig } from "../services/config";
import { ViewFrame } from "./ViewFrame";

export interface SystemSettingsViewProps {
  config: LoadedConfig;
  onSave: (config: LoadedConfig) => void;
}

/** The system tab of the settings page. */
export function SystemSettingsView(_props: SystemSettingsViewProps) {
  const { t } = useTranslation();
  return <ViewFrame view="settings-system" title={t("settings.tabs.system")} />;
}
