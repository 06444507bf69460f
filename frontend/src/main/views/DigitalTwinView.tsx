import { useTranslation } from "react-i18next";
import { ViewFrame } from "./ViewFrame";

export interface DigitalTwinViewProps {
  onNavigateToVocab: () => void;
}

/** The digital twin view. */
export function DigitalTwinView(_props: DigitalTwinViewProps) {
  const { t } = useTranslation();
  return <ViewFrame view="digital-twin" title={t("nav.digitalTwin")} />;
}
