import { useLayoutEffect, useRef, useState, type KeyboardEvent, type ReactNode } from "react";

export interface SegmentedOption {
  id: string;
  label: ReactNode;
  badge?: ReactNode;
  disabled?: boolean;
}

export interface SegmentedControlProps {
  value: string;
  options: readonly SegmentedOption[];
  onChange: (id: string) => void;
  size?: "default" | "small";
  role?: "group" | "tablist";
  ariaLabel?: string;
}

interface Highlight {
  left: number;
  width: number;
  sliding: boolean;
}

/** A row of options with a highlight sliding under the selected one. */
export function SegmentedControl({
  value,
  options,
  onChange,
  size = "default",
  role = "group",
  ariaLabel,
}: SegmentedControlProps) {
  const container = useRef<HTMLDivElement>(null);
  const buttons = useRef(new Map<string, HTMLButtonElement>());
  const [highlight, setHighlight] = useState<Highlight | null>(null);
  const lastValue = useRef<string | null>(null);

  const placed = useRef(false);

  useLayoutEffect(() => {
    const place = (sliding: boolean) => {
      const button = buttons.current.get(value);
      if (!button) {
        placed.current = false;
        setHighlight(null);
        return;
      }
      setHighlight({ left: button.offsetLeft, width: button.offsetWidth, sliding: sliding && placed.current });
      placed.current = true;
    };
    const valueChanged = lastValue.current !== null && lastValue.current !== value;
    lastValue.current = value;
    place(valueChanged);
    const element = container.current;
    if (!element || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => place(false));
    observer.observe(element);
    return () => observer.disconnect();
  }, [value, options]);

  const enabled = options.filter((o) => !o.disabled);

  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    if (event.key !== "ArrowLeft" && event.key !== "ArrowRight") return;
    if (enabled.length < 2) return;
    const index = enabled.findIndex((o) => o.id === value);
    if (index < 0) return;
    event.preventDefault();
    const step = event.key === "ArrowRight" ? 1 : -1;
    const next = enabled[(index + step + enabled.length) % enabled.length];
    onChange(next.id);
    buttons.current.get(next.id)?.focus();
  };

  const tabs = role === "tablist";

  return (
    <div
      ref={container}
      className="pz-segmented"
      data-size={size}
      role={role}
      aria-label={ariaLabel}
      onKeyDown={onKeyDown}
    >
      {highlight && (
        <span
          className="pz-segmented-highlight"
          aria-hidden="true"
          data-sliding={highlight.sliding ? "true" : "false"}
          style={{ transform: `translateX(${highlight.left}px)`, width: highlight.width }}
        />
      )}
      {options.map((option) => {
        const selected = option.id === value;
        return (
          <button
            key={option.id}
            ref={(el) => {
              if (el) buttons.current.set(option.id, el);
              else buttons.current.delete(option.id);
            }}
            type="button"
            className="pz-segmented-option"
            data-selected={selected ? "true" : "false"}
            disabled={option.disabled}
            role={tabs ? "tab" : undefined}
            aria-selected={tabs ? selected : undefined}
            aria-pressed={tabs ? undefined : selected}
            tabIndex={tabs ? (selected ? 0 : -1) : undefined}
            onClick={() => {
              if (!option.disabled && !selected) onChange(option.id);
            }}
          >
            {option.label}
            {option.badge !== undefined && <span className="pz-segmented-badge">{option.badge}</span>}
          </button>
        );
      })}
    </div>
  );
}
