import type { ReactNode } from "react";

/** Shows its content when open; closed, the content is hidden from assistive technology and the keyboard. */
export function Collapsible({ open, children }: { open: boolean; children?: ReactNode }) {
  return (
    <div className="pz-collapsible" data-open={open ? "true" : "false"} aria-hidden={!open} inert={!open}>
      <div className="pz-collapsible-inner">{children}</div>
    </div>
  );
}
