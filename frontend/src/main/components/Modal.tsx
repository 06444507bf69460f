import { useEffect, useRef, type CSSProperties, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { DEFAULT_CLOSE_DELAY_MS, usePresenceState } from "../../shared/viewAids";

export interface ModalProps {
  open: boolean;
  onClose?: () => void;
  busy?: boolean;
  role?: "dialog" | "alertdialog";
  labelledBy?: string;
  describedBy?: string;
  maxWidth?: number;
  panelClassName?: string;
  panelStyle?: CSSProperties;
  /** Stacking layer of the overlay (z-index). */
  layer?: number;
  children?: ReactNode;
}

/**
 * A modal dialog centred over a dimmed backdrop at the end of the page body. It mounts at once,
 * opens two frames later and unmounts 140 ms after closing; the focus returns afterwards to the
 * element that had it.
 */
export function Modal({
  open,
  onClose,
  busy = false,
  role = "dialog",
  labelledBy,
  describedBy,
  maxWidth = 420,
  panelClassName,
  panelStyle,
  layer,
  children,
}: ModalProps) {
  const { mounted, state } = usePresenceState(open, DEFAULT_CLOSE_DELAY_MS);
  const returnFocus = useRef<Element | null>(null);
  const onCloseRef = useRef(onClose);
  const busyRef = useRef(busy);
  onCloseRef.current = onClose;
  busyRef.current = busy;

  useEffect(() => {
    if (!open) return;
    returnFocus.current = document.activeElement;
    return () => {
      const target = returnFocus.current;
      returnFocus.current = null;
      requestAnimationFrame(() => {
        if (target instanceof HTMLElement && target.isConnected) target.focus();
      });
    };
  }, [open]);

  useEffect(() => {
    if (!open || !onClose) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Escape") return;
      event.stopPropagation();
      event.preventDefault();
      if (!busyRef.current) onCloseRef.current?.();
    };
    document.addEventListener("keydown", onKey, true);
    return () => document.removeEventListener("keydown", onKey, true);
  }, [open, onClose]);

  if (!mounted) return null;

  const onBackdrop = () => {
    if (open && onCloseRef.current && !busyRef.current) onCloseRef.current();
  };

  return createPortal(
    <div
      className="pz-modal-layer"
      data-state={state}
      style={layer !== undefined ? { zIndex: layer } : undefined}
      onClick={onBackdrop}
    >
      <div
        className={panelClassName ? `pz-modal-panel ${panelClassName}` : "pz-modal-panel"}
        data-state={state}
        role={role}
        aria-modal="true"
        aria-labelledby={labelledBy}
        aria-describedby={describedBy}
        style={{ maxWidth, ...panelStyle }}
        onClick={(event) => event.stopPropagation()}
      >
        {children}
      </div>
    </div>,
    document.body,
  );
}
