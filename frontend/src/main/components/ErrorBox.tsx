import { useCallback, useEffect, useState } from "react";
import { Collapsible } from "./Collapsible";

/** A red box that grows in under its neighbours and shakes again for every new error. */
export function ErrorBox({ error, replay, className = "" }: { error: string; replay: number; className?: string }) {
  const [shown, setShown] = useState(error);
  useEffect(() => {
    if (error !== "") setShown(error);
  }, [error]);
  return (
    <Collapsible open={error !== ""}>
      <p key={replay} className={`pz-error-box ${className}`.trim()} role="alert" data-shake={replay > 0 ? "true" : undefined}>
        {error || shown}
      </p>
    </Collapsible>
  );
}

/** An error text with a counter that replays its shake for every new error. */
export function useErrorText(): [string, number, (text: string) => void] {
  const [state, setState] = useState({ text: "", replay: 0 });
  const set = useCallback((text: string) => {
    setState((s) => (text === "" ? (s.text === "" ? s : { ...s, text: "" }) : { text, replay: s.replay + 1 }));
  }, []);
  return [state.text, state.replay, set];
}

