/**
 * The page side of the native bridge's transport.
 *
 * The native window injects, at document start and before any page script runs, one object under
 * `window.__PELZAN_BRIDGE__`. Everything the pages say to the native side goes through its
 * `invoke`; everything the native side says to the pages comes back through `runCallback`, which
 * the page installs on the same object when it loads the command module. frontend/README.md
 * describes the contract for the native side.
 *
 * A page opened outside the application's webview (a plain browser) finds no such object: the
 * command and event operations then reject, and the microphone claim does nothing.
 */

export const BRIDGE_GLOBAL = "__PELZAN_BRIDGE__";

/** What the native side injects. */
export interface NativeBridge {
  /**
   * Sends one command with its argument object (never absent: `{}` when the caller gave none).
   * Settles with the command's JSON answer, or rejects with the native error value exactly as the
   * native side gave it (as a rule the error text).
   */
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  /** The label of the window the page runs in (`main`, `float-panel` or `pick`), when given. */
  readonly label?: string;
  /**
   * Installed by the page. The native side calls it as `runCallback(id, data)` to run the page
   * callback with that number; unknown numbers are ignored.
   */
  runCallback?: (id: number, data: unknown) => void;
}

declare global {
  interface Window {
    __PELZAN_BRIDGE__?: NativeBridge;
  }
}

/** The injected bridge, or undefined outside the application's webview. */
export function nativeBridge(): NativeBridge | undefined {
  if (typeof window === "undefined") return undefined;
  const bridge = window.__PELZAN_BRIDGE__;
  return bridge && typeof bridge.invoke === "function" ? bridge : undefined;
}

/** True when the page runs inside the application's webview. */
export function isInsideApp(): boolean {
  return nativeBridge() !== undefined;
}

/** The rejection value of every command and subscription made outside the application. */
export const BRIDGE_UNAVAILABLE =
  "BRIDGE_UNAVAILABLE: this page is not running inside the Pelzan window";
