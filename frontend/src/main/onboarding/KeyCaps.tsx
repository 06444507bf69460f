/** A row of key caps (one `kbd` chip per cap text), in the default or the small size. */
export function KeyCaps({ caps, size = "default", muted = false }: { caps: readonly string[]; size?: "default" | "small"; muted?: boolean }) {
  return (
    <span className="pz-keycaps" data-size={size} data-muted={muted ? "true" : undefined}>
      {caps.map((cap, i) => (
        <kbd key={`${i}-${cap}`} className="pz-keycap">
          {cap}
        </kbd>
      ))}
    </span>
  );
}
