import {
  useCallback,
  useEffect,
  useId,
  useLayoutEffect,
  useRef,
  useState,
  type CSSProperties,
  type FocusEvent,
  type KeyboardEvent,
} from "react";
import { createPortal } from "react-dom";
import { Check, ChevronDown } from "lucide-react";
import { useTranslation } from "react-i18next";
import { usePresenceState } from "../../shared/viewAids";
import "../../styles/select.css";

export interface SelectOption {
  id: string;
  name: string;
}

export interface SelectProps {
  /** The id of the selected option. */
  value: string;
  options: readonly SelectOption[];
  onChange: (id: string) => void;
  disabled?: boolean;
  /** Shown while no option carries `value`; "Select…" without one. */
  placeholder?: string;
  /** `default` spans its container; `small` is an inline button whose list opens right-aligned. */
  size?: "default" | "small";
  ariaLabel?: string;
}

/** How long the list takes to open and to close. */
export const SELECT_TRANSITION_MS = 120;
/** The list scrolls beyond this height. */
export const SELECT_LIST_MAX_HEIGHT = 288;
const LIST_GAP = 4;

/**
 * Where the list stands: fixed to the viewport under the button (above it when there is more room
 * there), so that no scrolling or clipping container around the control cuts it off.
 */
function placeList(button: HTMLElement, size: "default" | "small"): CSSProperties {
  const rect = button.getBoundingClientRect();
  const viewportHeight = window.innerHeight || document.documentElement.clientHeight;
  const viewportWidth = window.innerWidth || document.documentElement.clientWidth;
  const below = viewportHeight - rect.bottom - LIST_GAP;
  const above = rect.top - LIST_GAP;
  const upward = below < SELECT_LIST_MAX_HEIGHT && above > below;
  const style: CSSProperties = { position: "fixed" };
  if (upward) style.bottom = viewportHeight - rect.top + LIST_GAP;
  else style.top = rect.bottom + LIST_GAP;
  style.maxHeight = Math.max(96, Math.min(SELECT_LIST_MAX_HEIGHT, upward ? above : below));
  if (size === "small") style.right = viewportWidth - rect.right;
  else {
    style.left = rect.left;
    style.width = rect.width;
  }
  return style;
}

/**
 * A drop-down select: one button that opens a list box of options. The selected option is the
 * only one in the tab order; the arrow keys, Home and End move through the list, Escape closes it
 * and returns the focus to the button, and a press outside or the focus leaving closes it.
 */
export function Select({
  value,
  options,
  onChange,
  disabled = false,
  placeholder,
  size = "default",
  ariaLabel,
}: SelectProps) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  const presence = usePresenceState(open, SELECT_TRANSITION_MS);
  // The list is in the page from the render that opens it, so the focus can move there on the next frame.
  const mounted = open || presence.mounted;
  const state = open ? presence.state : "closed";
  const root = useRef<HTMLDivElement>(null);
  const button = useRef<HTMLButtonElement>(null);
  const list = useRef<HTMLDivElement>(null);
  const optionRefs = useRef<(HTMLDivElement | null)[]>([]);
  const listId = useId();
  const [placement, setPlacement] = useState<CSSProperties>({ position: "fixed" });

  const selectedIndex = options.findIndex((o) => o.id === value);
  optionRefs.current.length = options.length;
  const selected = selectedIndex >= 0 ? options[selectedIndex] : undefined;

  const close = useCallback((refocus: boolean) => {
    setOpen(false);
    if (refocus) button.current?.focus();
  }, []);

  // A disabled control never stays open.
  useEffect(() => {
    if (disabled) setOpen(false);
  }, [disabled]);

  // On the frame after opening, the focus moves to the selected option (none selected: it stays).
  useEffect(() => {
    if (!open) return;
    const frame = requestAnimationFrame(() => {
      if (selectedIndex >= 0) optionRefs.current[selectedIndex]?.focus();
    });
    return () => cancelAnimationFrame(frame);
    // Only the opening moves the focus; later changes of the value leave it where it is.
  }, [open]);

  // The list follows its button while it is shown (scrolling, resizing).
  useLayoutEffect(() => {
    if (!mounted) return;
    const update = () => {
      if (button.current) setPlacement(placeList(button.current, size));
    };
    update();
    window.addEventListener("scroll", update, true);
    window.addEventListener("resize", update);
    return () => {
      window.removeEventListener("scroll", update, true);
      window.removeEventListener("resize", update);
    };
  }, [mounted, size]);

  // Escape closes the open list (from the button or an option) and nothing else: it is caught on
  // the window before any dialog around the control sees it.
  useEffect(() => {
    if (!open) return;
    const onKey = (event: globalThis.KeyboardEvent) => {
      if (event.key !== "Escape" || !(event.target instanceof Node)) return;
      if (!root.current?.contains(event.target) && !list.current?.contains(event.target)) return;
      event.preventDefault();
      event.stopPropagation();
      close(true);
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [open, close]);

  // A pointer press outside the control closes the list.
  useEffect(() => {
    if (!open) return;
    const onPress = (event: Event) => {
      if (!(event.target instanceof Node)) return;
      if (root.current?.contains(event.target) || list.current?.contains(event.target)) return;
      setOpen(false);
    };
    document.addEventListener("pointerdown", onPress, true);
    return () => document.removeEventListener("pointerdown", onPress, true);
  }, [open]);

  const focusOption = (index: number) => {
    const count = options.length;
    if (count === 0) return;
    optionRefs.current[((index % count) + count) % count]?.focus();
  };

  const focusedIndex = () => optionRefs.current.findIndex((el) => el !== null && el === document.activeElement);

  const choose = (id: string) => {
    close(true);
    onChange(id);
  };

  const onButtonKeyDown = (event: KeyboardEvent<HTMLButtonElement>) => {
    if (disabled) return;
    if (event.key !== "ArrowDown" && event.key !== "ArrowUp") return;
    event.preventDefault();
    if (!open) setOpen(true);
    else focusOption(event.key === "ArrowDown" ? 0 : options.length - 1);
  };

  const onListKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    const current = focusedIndex();
    switch (event.key) {
      case "ArrowDown":
        event.preventDefault();
        focusOption(current < 0 ? 0 : current + 1);
        return;
      case "ArrowUp":
        event.preventDefault();
        focusOption(current < 0 ? options.length - 1 : current - 1);
        return;
      case "Home":
        event.preventDefault();
        focusOption(0);
        return;
      case "End":
        event.preventDefault();
        focusOption(options.length - 1);
        return;
      case "Enter":
      case " ":
        if (current >= 0) {
          event.preventDefault();
          choose(options[current].id);
        }
        return;
      case "Tab":
        // The list stands at the end of the page: the focus goes back to the button first, and the
        // Tab key then moves on from there as if the list were not open.
        close(true);
        return;
    }
  };

  const onBlur = (event: FocusEvent<HTMLDivElement>) => {
    // The list lives at the end of the page body, but its focus events reach this element.
    const next = event.relatedTarget;
    if (next instanceof Node && (root.current?.contains(next) || list.current?.contains(next))) return;
    setOpen(false);
  };

  const label = selected ? selected.name : placeholder ?? t("common.select");

  return (
    <div
      ref={root}
      className="pz-select"
      data-size={size}
      data-open={open ? "true" : "false"}
      onBlur={onBlur}
    >
      <button
        ref={button}
        type="button"
        className="pz-select-button"
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-controls={mounted ? listId : undefined}
        aria-label={ariaLabel}
        disabled={disabled}
        onClick={() => setOpen((o) => !o)}
        onKeyDown={onButtonKeyDown}
      >
        <span className="pz-select-value" data-placeholder={selected ? undefined : "true"}>
          {label}
        </span>
        <ChevronDown className="pz-select-chevron" size={14} aria-hidden="true" />
      </button>
      {mounted &&
        createPortal(
          <div
            ref={list}
            id={listId}
            className="pz-select-list"
            role="listbox"
            aria-label={ariaLabel}
            data-state={state}
            data-size={size}
            inert={!open}
            style={placement}
            onKeyDown={onListKeyDown}
          >
            {options.map((option, index) => {
              const isSelected = index === selectedIndex;
              return (
                <div
                  key={option.id}
                  ref={(el) => {
                    optionRefs.current[index] = el;
                  }}
                  className="pz-select-option"
                  role="option"
                  aria-selected={isSelected}
                  tabIndex={isSelected ? 0 : -1}
                  onClick={() => choose(option.id)}
                >
                  <span className="pz-select-option-name">{option.name}</span>
                  {isSelected && <Check className="pz-select-check" size={14} aria-hidden="true" />}
                </div>
              );
            })}
          </div>,
          document.body,
        )}
    </div>
  );
}
