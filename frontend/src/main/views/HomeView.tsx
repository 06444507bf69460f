import { useTranslation } from "react-i18next";
import type { DownloadStates } from "../downloads/modelDownloads";
import type { SceneEntry } from "../services/config";
import { ViewFrame } from "./ViewFrame";

export interface HomeViewProps {
  scenes: readonly SceneEntry[];
  globalModelConfig: unknown;
  downloadStates: DownloadStates;
  tutorialCompleted: boolean;
  onNavigateToSettings: () => void;
  /** Downloads (or activates) the built-in model, announced with a toast. */
  onEnsureAsrModel: () => void;
  onTutorialComplete: () => void;
  onGlobalModelConfigChange: (globalModelConfig: unknown) => void;
}

/** The home view (usage, the day diary and the model in use). */
export function HomeView(_props: HomeViewProps) {
  const { t } = useTranslation();
  return <ViewFrame view="home" title={t("home.heroTitle")} />;
}
