import type { ReactNode } from "react";
/** The frame of a page's view: a heading and its content. Views that are still to come show only the heading. */
export function ViewFrame({ view, title, subtitle, children }: { view: string; title: string; subtitle?: string; children?: ReactNode }) {
  return (
    <section className="pz-view" data-view={view} aria-label={title}>
      <header className="pz-view-header">
        <h1 className="pz-view-title">{title}</h1>
        {subtitle && <p className="pz-view-subtitle">{subtitle}</p>}
      </header>
      {children}
    </section>
  );
}
