export interface SwitchProps {
  label: string;
  on: boolean;
  onChange: (value: boolean) => void;
  disabled?: boolean;
  describedBy?: string;
}

/** An on/off switch (role "switch"). */
export function Switch({ label, on, onChange, disabled = false, describedBy }: SwitchProps) {
  return (
    <button
      type="button"
      role="switch"
      className="pz-switch"
      aria-checked={on}
      aria-label={label}
      aria-describedby={describedBy}
      disabled={disabled}
      data-on={on ? "true" : "false"}
      onClick={() => {
        if (!disabled) onChange(!on);
      }}
    >
      <span className="pz-switch-thumb" aria-hidden="true" />
    </button>
  );
}
