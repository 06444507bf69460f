import type { ReactNode } from "react";

export interface IconCrossfadeProps {
  active: boolean;
  idleIcon: ReactNode;
  activeIcon: ReactNode;
  size?: number;
}

/**
 * Two icons in one place: becoming active, the idle icon shrinks and fades out in 110 ms while the
 * active one grows in within 180 ms; becoming idle, the active icon leaves in 110 ms and the idle
 * one returns in 160 ms (timings in the stylesheet).
 */
export function IconCrossfade({ active, idleIcon, activeIcon, size = 16 }: IconCrossfadeProps) {
  return (
    <span className="pz-icon-fade" data-active={active ? "true" : "false"} style={{ width: size, height: size }}>
      <span className="pz-icon-fade-idle" aria-hidden={active}>
        {idleIcon}
      </span>
      <span className="pz-icon-fade-active" aria-hidden={!active}>
        {activeIcon}
      </span>
    </span>
  );
}
