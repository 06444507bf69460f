import {
  createContext,
  useCallback,
  useContext,
  useEffect,
  useMemo,
  useRef,
  useState,
  type ReactNode,
} from "react";
import { AlertTriangle, CheckCircle2, Info, X } from "lucide-react";
import { createPortal } from "react-dom";
import { prefersReducedMotion } from "../../shared/viewAids";

export type ToastType = "success" | "info" | "warning" | "error";

export interface ToastAction {
  label: string;
  onClick: () => void;
}

export interface ToastInput {
  type: ToastType;
  title: string;
  description?: string;
  action?: ToastAction;
  durationMs?: number;
}

export interface Toast extends ToastInput {
  id: string;
  closing: boolean;
}

export const TOAST_DISPLAY_MS = 3200;
export const TOAST_DISPLAY_WITH_ACTION_MS = 4800;
export const TOAST_AFTER_LEAVE_MS = 2000;
export const TOAST_AFTER_LEAVE_WITH_ACTION_MS = 3200;
export const TOAST_EXIT_MS = 150;
export const TOAST_LIMIT = 4;

export interface ToastContextValue {
  toasts: Toast[];
  showToast: (toast: ToastInput) => string;
  dismissToast: (id: string) => void;
}

const ToastContext = createContext<ToastContextValue | null>(null);

/** Where a mounted ToastOutlet asks the toasts to be drawn (instead of the window's corner). */
const OutletContext = createContext<((element: HTMLElement | null) => void) | null>(null);

function sameNotice(a: ToastInput, b: ToastInput): boolean {
  return a.type === b.type && a.title === b.title && a.description === b.description && a.action?.label === b.action?.label;
}

function toastId(): string {
  let suffix = "";
  while (suffix.length < 7) suffix += Math.random().toString(36).slice(2);
  return `${Date.now()}-${suffix.slice(0, 7)}`;
}

export function ToastProvider({ children }: { children?: ReactNode }) {
  const [toasts, setToastList] = useState<Toast[]>([]);
  // The list as the last change left it, read when a toast comes (before React has drawn it).
  const current = useRef<Toast[]>([]);
  const setToasts = useCallback((change: (list: Toast[]) => Toast[]) => {
    current.current = change(current.current);
    setToastList(current.current);
  }, []);
  const [outlet, setOutlet] = useState<HTMLElement | null>(null);
  const timers = useRef(new Map<string, ReturnType<typeof setTimeout>>());
  const removals = useRef(new Map<string, ReturnType<typeof setTimeout>>());

  const clearTimer = useCallback((id: string) => {
    const timer = timers.current.get(id);
    if (timer !== undefined) {
      clearTimeout(timer);
      timers.current.delete(id);
    }
  }, []);

  const dismissToast = useCallback(
    (id: string) => {
      clearTimer(id);
      if (removals.current.has(id)) return;
      if (prefersReducedMotion()) {
        setToasts((list) => list.filter((t) => t.id !== id));
        return;
      }
      setToasts((list) => list.map((t) => (t.id === id ? { ...t, closing: true } : t)));
      removals.current.set(
        id,
        setTimeout(() => {
          removals.current.delete(id);
          setToasts((list) => list.filter((t) => t.id !== id));
        }, TOAST_EXIT_MS),
      );
    },
    [clearTimer, setToasts],
  );

  const startTimer = useCallback(
    (id: string, ms: number) => {
      clearTimer(id);
      timers.current.set(
        id,
        setTimeout(() => {
          timers.current.delete(id);
          dismissToast(id);
        }, ms),
      );
    },
    [clearTimer, dismissToast],
  );

  const showToast = useCallback(
    (input: ToastInput) => {
      const ms = input.durationMs ?? (input.action ? TOAST_DISPLAY_WITH_ACTION_MS : TOAST_DISPLAY_MS);
      // A notice told again while it still stands stays once: its time starts again.
      const standing = current.current.find((t) => !t.closing && sameNotice(t, input));
      if (standing) {
        startTimer(standing.id, ms);
        return standing.id;
      }
      const toast: Toast = { ...input, id: toastId(), closing: false };
      setToasts((list) => {
        const kept = list.slice(-(TOAST_LIMIT - 1));
        for (const gone of list.slice(0, list.length - kept.length)) {
          clearTimer(gone.id);
          const removal = removals.current.get(gone.id);
          if (removal !== undefined) clearTimeout(removal);
          removals.current.delete(gone.id);
        }
        return [...kept, toast];
      });
      startTimer(toast.id, ms);
      return toast.id;
    },
    [clearTimer, setToasts, startTimer],
  );

  useEffect(() => {
    const pending = timers.current;
    const leaving = removals.current;
    return () => {
      for (const timer of pending.values()) clearTimeout(timer);
      for (const timer of leaving.values()) clearTimeout(timer);
      pending.clear();
      leaving.clear();
    };
  }, []);

  const onPointerEnter = useCallback((id: string) => clearTimer(id), [clearTimer]);
  const onPointerLeave = useCallback(
    (toast: Toast) => {
      if (toast.closing) return;
      startTimer(
        toast.id,
        toast.durationMs ?? (toast.action ? TOAST_AFTER_LEAVE_WITH_ACTION_MS : TOAST_AFTER_LEAVE_MS),
      );
    },
    [startTimer],
  );

  const value = useMemo(() => ({ toasts, showToast, dismissToast }), [toasts, showToast, dismissToast]);

  const list = toasts.map((toast) => (
    <ToastItem
      key={toast.id}
      toast={toast}
      onDismiss={dismissToast}
      onPointerEnter={onPointerEnter}
      onPointerLeave={onPointerLeave}
    />
  ));

  return (
    <ToastContext.Provider value={value}>
      <OutletContext.Provider value={setOutlet}>{children}</OutletContext.Provider>
      {outlet ? (
        createPortal(list, outlet)
      ) : (
        <div className="pz-toasts" aria-live="polite">
          {list}
        </div>
      )}
    </ToastContext.Provider>
  );
}

/**
 * A place in a layout's own flow for the toasts: while one is mounted the toasts are drawn there
 * instead of floating over the window's corner, so they push the layout's content aside and
 * cannot cover its buttons. Empty, it takes no room.
 */
export function ToastOutlet({ className = "" }: { className?: string }) {
  const register = useContext(OutletContext);
  const ref = useCallback((element: HTMLDivElement | null) => register?.(element), [register]);
  return <div ref={ref} className={`pz-toasts pz-toasts--inline ${className}`.trim()} aria-live="polite" />;
}

function ToastIcon({ type }: { type: ToastType }) {
  if (type === "success") return <CheckCircle2 size={16} aria-hidden="true" />;
  if (type === "info") return <Info size={16} aria-hidden="true" />;
  return <AlertTriangle size={16} aria-hidden="true" />;
}

function ToastItem({
  toast,
  onDismiss,
  onPointerEnter,
  onPointerLeave,
}: {
  toast: Toast;
  onDismiss: (id: string) => void;
  onPointerEnter: (id: string) => void;
  onPointerLeave: (toast: Toast) => void;
}) {
  return (
    <div
      className="pz-toast"
      data-type={toast.type}
      data-closing={toast.closing ? "true" : undefined}
      role={toast.type === "error" ? "alert" : "status"}
      onMouseEnter={() => onPointerEnter(toast.id)}
      onMouseLeave={() => onPointerLeave(toast)}
    >
      <span className="pz-toast-icon">
        <ToastIcon type={toast.type} />
      </span>
      <div className="pz-toast-body">
        <div className="pz-toast-title">{toast.title}</div>
        {toast.description && <div className="pz-toast-description">{toast.description}</div>}
      </div>
      {toast.action && (
        <button
          type="button"
          className="pz-toast-action"
          onClick={() => {
            toast.action?.onClick();
            onDismiss(toast.id);
          }}
        >
          {toast.action.label}
        </button>
      )}
      <button type="button" className="pz-toast-close" aria-label="Close" onClick={() => onDismiss(toast.id)}>
        <X size={14} aria-hidden="true" />
      </button>
    </div>
  );
}

export function useToast(): ToastContextValue {
  const value = useContext(ToastContext);
  if (!value) throw new Error("useToast must be used within a ToastProvider");
  return value;
}
