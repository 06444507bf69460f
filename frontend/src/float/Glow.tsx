/**
 * The voice-reactive glow behind the panel's pill: a soft, blurred rim in a colour set that
 * brightens and swells with the voice level. It fades in when shown and out when hidden; the level
 * is written per animation frame into the custom property `--glow-level` of the element (0..1),
 * so following the voice never re-renders the page.
 */
import { forwardRef, useEffect, useState, type CSSProperties } from "react";

export type GlowColors = "ocean";

export interface GlowProps {
  shape: "pill";
  theme: "light" | "dark";
  colors: GlowColors;
  radius: number;
  strength: number;
  /** The glow is drawn (it fades out when this turns false). */
  shown: boolean;
  /** The glow follows the level; inactive it rests at a low, even light. */
  active: boolean;
}

export const Glow = forwardRef<HTMLDivElement, GlowProps>(function Glow(props, ref) {
  const style = {
    "--glow-radius": `${props.radius}px`,
    "--glow-strength": String(props.strength),
  } as CSSProperties;
  return (
    <div
      ref={ref}
      className="float-glow"
      aria-hidden="true"
      data-shape={props.shape}
      data-theme={props.theme}
      data-colors={props.colors}
      data-shown={props.shown ? "true" : "false"}
      data-active={props.active ? "true" : "false"}
      style={style}
    />
  );
});

/** The system's colour scheme, followed while the page lives. */
export function useColorScheme(): "light" | "dark" {
  const query = "(prefers-color-scheme: dark)";
  const read = () =>
    typeof window !== "undefined" && typeof window.matchMedia === "function" && window.matchMedia(query).matches
      ? "dark"
      : "light";
  const [scheme, setScheme] = useState<"light" | "dark">(read);
  useEffect(() => {
    if (typeof window.matchMedia !== "function") return;
    const list = window.matchMedia(query);
    const onChange = () => setScheme(list.matches ? "dark" : "light");
    list.addEventListener?.("change", onChange);
    return () => list.removeEventListener?.("change", onChange);
  }, []);
  return scheme;
}
