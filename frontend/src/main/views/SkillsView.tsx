import { useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { BriefcaseBusiness, ClipboardList, Code2, ListTodo, type LucideIcon } from "lucide-react";
import { getSettings, setSettings } from "../../shared/commands";
import { createLogger, errorText } from "../../shared/logger";
import { dispatchSettingsUpdated, LoadingPill, Switch, useSettingsUpdated } from "../components";
import { ViewFrame } from "./ViewFrame";
import "../../styles/skills.css";

const log = createLogger("SkillsPanel");

export type SkillsViewProps = Record<string, never>;

interface Skill {
  id: string;
  /** Title key; the description key adds "Desc", the badges "Tag" and "Tag2". */
  key: string;
  tone: "blue" | "emerald" | "indigo" | "violet";
  icon: LucideIcon;
}

/** The context skills, in the order the page shows them. */
export const SKILLS: readonly Skill[] = [
  { id: "vibe_coding", key: "settings.skills.vibeCoding", tone: "blue", icon: Code2 },
  { id: "project_sync", key: "settings.skills.projectSync", tone: "emerald", icon: BriefcaseBusiness },
  { id: "work_report", key: "settings.skills.workReport", tone: "indigo", icon: ClipboardList },
  { id: "memo_todo", key: "settings.skills.memoTodo", tone: "violet", icon: ListTodo },
];

/** The stored list as ids, each once; anything but a list is none. */
function skillList(value: unknown): string[] {
  if (!Array.isArray(value)) return [];
  const ids: string[] = [];
  for (const item of value) if (typeof item === "string" && !ids.includes(item)) ids.push(item);
  return ids;
}

/** The skills page: one switch per context skill, stored in the preferences (`enabledSkills`). */
export function SkillsView(_props: SkillsViewProps) {
  const { t } = useTranslation();
  const [enabled, setEnabledState] = useState<string[] | null>(null);
  const current = useRef<string[] | null>(null);
  const loads = useRef(0);
  const live = useRef(true);

  const setEnabled = useCallback((list: string[]) => {
    current.current = list;
    if (live.current) setEnabledState(list);
  }, []);

  const load = useCallback(async () => {
    const number = ++loads.current;
    let list: string[];
    try {
      list = skillList((await getSettings())?.enabledSkills);
    } catch {
      list = [];
    }
    // A later load (or a toggle meanwhile) has the newer list.
    if (number === loads.current) setEnabled(list);
  }, [setEnabled]);

  useEffect(() => {
    live.current = true;
    void load();
    return () => {
      live.current = false;
    };
  }, [load]);
  useSettingsUpdated(() => void load());

  const toggle = async (id: string, on: boolean) => {
    const previous = current.current ?? [];
    const next = on ? (previous.includes(id) ? previous : [...previous, id]) : previous.filter((s) => s !== id);
    loads.current++;
    setEnabled(next);
    try {
      const settings = await getSettings();
      const answer = await setSettings({ ...settings, enabledSkills: next });
      const stored = answer && Array.isArray(answer.enabledSkills) ? skillList(answer.enabledSkills) : next;
      setEnabled(stored);
      dispatchSettingsUpdated();
    } catch (error) {
      log.error(`Failed to save enabledSkills: ${errorText(error)}`);
      setEnabled(previous);
    }
  };

  return (
    <ViewFrame view="skills" title={t("nav.skills")} subtitle={t("settings.skills.subtitle")}>
      <div className="pz-skills">
        {SKILLS.map((skill) => {
          const title = t(skill.key);
          const Icon = skill.icon;
          return (
            <article key={skill.id} className="pz-skill-card" data-skill={skill.id} aria-label={title}>
              <div className="pz-skill-head">
                <span className="pz-skill-icon" data-tone={skill.tone} aria-hidden="true">
                  <Icon size={18} />
                </span>
                <h2 className="pz-skill-title">{title}</h2>
                <span className="pz-skill-control">
                  {enabled === null ? (
                    <LoadingPill />
                  ) : (
                    <Switch label={title} on={enabled.includes(skill.id)} onChange={(on) => void toggle(skill.id, on)} />
                  )}
                </span>
              </div>
              <p className="pz-skill-desc">{t(`${skill.key}Desc`)}</p>
              <div className="pz-skill-badges">
                <span className="pz-skill-badge" data-tone={skill.tone}>
                  {t(`${skill.key}Tag`)}
                </span>
                <span className="pz-skill-badge">{t(`${skill.key}Tag2`)}</span>
              </div>
            </article>
          );
        })}
      </div>
    </ViewFrame>
  );
}
