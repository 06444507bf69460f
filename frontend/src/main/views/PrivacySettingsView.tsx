import { useTranslation } from "react-i18next";
import { ViewFrame } from "./ViewFrame";

export interface PrivacySettingsViewProps {
  onOpenHistory: () => void;
  onOpenAccount: () => void;
}

/** The privacy tab of the settings page. */
export function PrivacySettingsView(_props: PrivacySettingsViewProps) {
  const { t } = useTranslation();
  return <ViewFrame view="settings-privacy" title={t("settings.tabs.privacy")} />;
}
