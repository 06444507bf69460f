/**
 * Command invocation: the page's one way to call the native side.
 *
 * Commands are named by a bare name for the program's own commands (`start_vad_recording`) and by
 * "plugin:" + plugin + "|" + command for a plugin's (`plugin:keyhook|set_trigger_paused`). The
 * argument object carries the camelCase keys the native side reads.
 */
import { BRIDGE_UNAVAILABLE, nativeBridge, type NativeBridge } from "./transport";

export type InvokeArgs = Record<string, unknown>;

/** Accepted for the callers' sake; the native side reads nothing from it. */
export interface InvokeOptions {
  headers?: Record<string, string>;
}

type Callback = (data: unknown) => void;

// Page callbacks by number. Numbers are never reused within a page.
const callbacks = new Map<number, { fn: Callback; once: boolean }>();
let nextCallbackId = 1;

function runCallback(id: number, data: unknown): void {
  const entry = callbacks.get(id);
  if (!entry) return;
  if (entry.once) callbacks.delete(id);
  entry.fn(data);
}

function installCallbackRunner(bridge: NativeBridge): void {
  if (bridge.runCallback !== runCallback) {
    try {
      bridge.runCallback = runCallback;
    } catch {
      // A frozen bridge object cannot take the runner; events then never arrive, commands still work.
    }
  }
}

/** Registers a page callback and answers its number (the `handler` of a subscription). */
export function registerCallback(fn: Callback, once = false): number {
  const bridge = nativeBridge();
  if (bridge) installCallbackRunner(bridge);
  const id = nextCallbackId++;
  callbacks.set(id, { fn, once });
  return id;
}

/** Removes a page callback; later deliveries to its number are dropped. */
export function unregisterCallback(id: number): void {
  callbacks.delete(id);
}

/**
 * Sends a command and answers its JSON result. Rejects with the native error value as it is, or
 * with BRIDGE_UNAVAILABLE outside the application's webview.
 */
export function invoke<T = unknown>(
  cmd: string,
  args: InvokeArgs = {},
  _options?: InvokeOptions,
): Promise<T> {
  const bridge = nativeBridge();
  if (!bridge) return Promise.reject(BRIDGE_UNAVAILABLE);
  installCallbackRunner(bridge);
  try {
    return bridge.invoke(cmd, args ?? {}) as Promise<T>;
  } catch (error) {
    return Promise.reject(error);
  }
}

/** A native resource handle; closing it releases the native object. */
export class Resource {
  readonly #rid: number;

  constructor(rid: number) {
    this.#rid = rid;
  }

  get rid(): number {
    return this.#rid;
  }

  close(): Promise<void> {
    return invoke<void>("plugin:resources|close", { rid: this.#rid });
  }
}

const bridgeAtLoad = nativeBridge();
if (bridgeAtLoad) installCallbackRunner(bridgeAtLoad);
