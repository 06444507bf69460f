import { useTranslation } from "react-i18next";
import type { LoadedConfig } from "../services/config";
import { DictionaryEditor } from "./DictionaryEditor";
import { ViewFrame } from "./ViewFrame";

export interface VocabularyViewProps {
  config: LoadedConfig;
  onSave: (config: LoadedConfig) => void;
}

/** The vocabulary page (personal context and the user dictionary). */
export function VocabularyView({ config, onSave }: VocabularyViewProps) {
  const { t } = useTranslation();
  return (
    <ViewFrame view="dictionary" title={t("nav.dictionary")}>
      <DictionaryEditor config={config} onSave={onSave} embedded />
    </ViewFrame>
  );
}
