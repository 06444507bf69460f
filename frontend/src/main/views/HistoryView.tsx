import { useTranslation } from "react-i18next";
import type { HistoryRecord } from "../services/history";
import { ViewFrame } from "./ViewFrame";

export interface HistoryViewProps {
  records: readonly HistoryRecord[];
  onClear: () => Promise<void>;
  onDelete: (id: string) => Promise<void>;
  /** The user dictionary changed from a history entry (replaces the shell's copy, unsaved). */
  onDictionaryUpdated: (userDictionary: unknown) => void;
}

/** The history view. */
export function HistoryView(_props: HistoryViewProps) {
  const { t } = useTranslation();
  return <ViewFrame view="memory" title={t("nav.memory")} />;
}
