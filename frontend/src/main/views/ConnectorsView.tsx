import { useTranslation } from "react-i18next";
import { ViewFrame } from "./ViewFrame";

export interface ConnectorsViewProps {
  /** Shown inside the settings page, without its own title. */
  embedded?: boolean;
}

/** The connectors view. */
export function ConnectorsView(_props: ConnectorsViewProps) {
  const { t } = useTranslation();
  return <ViewFrame view="settings-connectors" title={t("settings.tabs.connectors")} />;
}
