import { useTranslation } from "react-i18next";
import { ViewFrame } from "./ViewFrame";

export interface MemoryLibraryViewProps {
  active: boolean;
}

/** The memory library view. */
export function MemoryLibraryView(_props: MemoryLibraryViewProps) {
  const { t } = useTranslation();
  return <ViewFrame view="library" title={t("nav.library")} />;
}
