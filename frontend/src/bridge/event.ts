/**
 * Events between the pages and the native side, carried as commands of the framework's event
 * module (`plugin:event|listen`, `unlisten`, `emit`, `emit_to`).
 */
import { BRIDGE_UNAVAILABLE, isInsideApp } from "./transport";
import { invoke, registerCallback, unregisterCallback } from "./core";

/** Which subscribers an event reaches. Other kinds the native side knows pass through as given. */
export type EventTargetRecord =
  | { kind: "Any" }
  | { kind: "AnyLabel"; label: string }
  | { kind: string; label?: string };

export type EventTargetSpec = string | EventTargetRecord;

/** A delivered event: the listener's id, the event's name and its payload. */
export interface PelzanEvent<T> {
  event: string;
  id: number;
  payload: T;
}

export type EventHandler<T> = (event: PelzanEvent<T>) => void;
export type UnlistenFn = () => void;

export interface ListenOptions {
  target?: EventTargetSpec;
}

const ANY: EventTargetRecord = { kind: "Any" };

/** A string names a window label; an object passes as it is; nothing means every subscriber. */
export function normaliseTarget(target: EventTargetSpec | undefined): EventTargetRecord {
  if (target === undefined) return ANY;
  if (typeof target === "string") return { kind: "AnyLabel", label: target };
  return target;
}

async function unlistenNative(event: string, eventId: number): Promise<void> {
  await invoke("plugin:event|unlisten", { event, eventId });
}

async function subscribe<T>(
  event: string,
  handler: EventHandler<T>,
  options: ListenOptions | undefined,
  once: boolean,
): Promise<UnlistenFn> {
  if (!isInsideApp()) throw BRIDGE_UNAVAILABLE;
  let done = false;
  const handlerId = registerCallback((data) => {
    const delivered = data as PelzanEvent<T>;
    if (once) {
      if (done) return;
      done = true;
      unregisterCallback(handlerId);
      unlistenNative(event, delivered.id).catch(() => {});
    }
    handler(delivered);
  });
  let eventId: number;
  try {
    eventId = await invoke<number>("plugin:event|listen", {
      event,
      target: normaliseTarget(options?.target),
      handler: handlerId,
    });
  } catch (error) {
    unregisterCallback(handlerId);
    throw error;
  }
  return () => {
    unregisterCallback(handlerId);
    if (once && done) return;
    done = true;
    unlistenNative(event, eventId).catch(() => {});
  };
}

/** Subscribes the handler; resolves with the function that ends the subscription. */
export function listen<T = unknown>(
  event: string,
  handler: EventHandler<T>,
  options?: ListenOptions,
): Promise<UnlistenFn> {
  return subscribe(event, handler, options, false);
}

/** Like listen, but the first delivered event ends the subscription before the handler runs. */
export function once<T = unknown>(
  event: string,
  handler: EventHandler<T>,
  options?: ListenOptions,
): Promise<UnlistenFn> {
  return subscribe(event, handler, options, true);
}

/** Sends an event to every subscriber. */
export async function emit(event: string, payload?: unknown): Promise<void> {
  await invoke("plugin:event|emit", { event, payload });
}

/** Sends an event to the subscribers the target selects (a string names a window label). */
export async function emitTo(
  target: EventTargetSpec,
  event: string,
  payload?: unknown,
): Promise<void> {
  await invoke("plugin:event|emit_to", { target: normaliseTarget(target), event, payload });
}
