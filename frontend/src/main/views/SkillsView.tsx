import { useTranslation } from "react-i18next";
import { ViewFrame } from "./ViewFrame";

export type SkillsViewProps = Record<string, never>;

/** The skills page. */
export function SkillsView(_props: SkillsViewProps) {
  const { t } = useTranslation();
  return <ViewFrame view="skills" title={t("nav.skills")} />;
}
