import type { ReactNode } from "react";

/** Stacks settings rows. */
export function SettingsGroup({ children }: { children?: ReactNode }) {
  return <div className="pz-settings-group">{children}</div>;
}

export interface SettingsRowProps {
  title: ReactNode;
  badge?: ReactNode;
  desc?: ReactNode;
  extra?: ReactNode;
  active?: boolean;
  dimmed?: boolean;
  children?: ReactNode;
}

/** One setting: title, badge and description at the left, its controls at the right. */
export function SettingsRow({ title, badge, desc, extra, active, dimmed, children }: SettingsRowProps) {
  return (
    <div
      className="pz-settings-row"
      data-active={active ? "true" : undefined}
      data-dimmed={dimmed ? "true" : undefined}
    >
      <div className="pz-settings-row-main">
        <div className="pz-settings-row-text">
          <div className="pz-settings-row-title">
            {title}
            {badge !== undefined && <span className="pz-settings-row-badge">{badge}</span>}
          </div>
          {desc !== undefined && <div className="pz-settings-row-desc">{desc}</div>}
        </div>
        {children !== undefined && <div className="pz-settings-row-controls">{children}</div>}
      </div>
      {extra !== undefined && <div className="pz-settings-row-extra">{extra}</div>}
    </div>
  );
}
