/** A 40 × 22 px shimmering pill standing where a switch will appear. */
export function LoadingPill() {
  return <span className="pz-loading-pill" aria-hidden="true" />;
}
