/**
 * The backdrop of a voice surface's window. The floating panel and the pick window are
 * transparent windows; where the desktop composites nothing (an X server without a compositing
 * manager, such as Xvfb) a transparent window shows garbage behind the surface, so the native side
 * says so through the bridge (`composited: false`) and the page draws on a solid background.
 */
import { nativeBridge } from "../bridge/transport";

export type SurfaceBackdrop = "clear" | "solid";

/** "solid" when the native window reports that its surface is not composited. */
export function surfaceBackdrop(): SurfaceBackdrop {
  const bridge = nativeBridge() as { composited?: unknown } | undefined;
  return bridge && bridge.composited === false ? "solid" : "clear";
}

/** Marks the document (`data-surface` on the root element) so that the stylesheet can follow. */
export function applySurfaceBackdrop(doc: Document = document): SurfaceBackdrop {
  const backdrop = surfaceBackdrop();
  doc.documentElement.dataset.surface = backdrop;
  return backdrop;
}

/** The page shows no context menu anywhere. */
export function suppressContextMenu(target: Document = document): void {
  target.addEventListener("contextmenu", (event) => event.preventDefault());
}
