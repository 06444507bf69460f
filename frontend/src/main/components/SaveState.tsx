export type SaveStateValue = "idle" | "saving" | "saved";

export interface SaveStateProps {
  state: SaveStateValue;
  savingLabel: string;
  savedLabel: string;
}

/** Nothing while idle; a breathing grey dot while saving; a live-coloured dot once saved. */
export function SaveState({ state, savingLabel, savedLabel }: SaveStateProps) {
  return (
    <span className="pz-save-state" role="status" aria-live="polite" data-state={state}>
      {state !== "idle" && (
        <>
          <span className="pz-save-state-dot" aria-hidden="true" />
          {state === "saving" ? savingLabel : savedLabel}
        </>
      )}
    </span>
  );
}
