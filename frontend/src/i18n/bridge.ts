/**
 * Lazily loaded bridge wrappers, shared by all three pages.
 *
 * Loading this module costs no bridge code: the command and event modules are fetched on the first
 * call that needs them, kept in a slot and reused. The wrappers pass no options, so `listen`
 * always subscribes with the target {kind: "Any"}.
 */
import type { InvokeArgs } from "../bridge/core";
import type { EventHandler, EventTargetSpec, UnlistenFn } from "../bridge/event";
import { isInsideApp } from "../bridge/transport";

type InvokeFn = <T = unknown>(cmd: string, args?: InvokeArgs) => Promise<T>;
type ListenFn = <T = unknown>(event: string, handler: EventHandler<T>) => Promise<UnlistenFn>;
type EmitFn = (event: string, payload?: unknown) => Promise<void>;
type EmitToFn = (target: EventTargetSpec, event: string, payload?: unknown) => Promise<void>;

/** The module loaders; a test may wrap them to watch the loads. */
export const bridgeLoaders = {
  core: () => import("../bridge/core"),
  event: () => import("../bridge/event"),
};

let invokeSlot: InvokeFn | undefined;
let listenSlot: ListenFn | undefined;
let emitSlot: EmitFn | undefined;
let emitToSlot: EmitToFn | undefined;

export async function getInvoke(): Promise<InvokeFn> {
  if (!invokeSlot) invokeSlot = (await bridgeLoaders.core()).invoke;
  return invokeSlot;
}

export async function getListen(): Promise<ListenFn> {
  if (!listenSlot) {
    const events = await bridgeLoaders.event();
    listenSlot = (event, handler) => events.listen(event, handler);
  }
  return listenSlot;
}

async function getEmit(): Promise<EmitFn> {
  if (!emitSlot) emitSlot = (await bridgeLoaders.event()).emit;
  return emitSlot;
}

async function getEmitTo(): Promise<EmitToFn> {
  if (!emitToSlot) emitToSlot = (await bridgeLoaders.event()).emitTo;
  return emitToSlot;
}

export async function invoke<T = unknown>(cmd: string, args?: InvokeArgs): Promise<T> {
  return (await getInvoke())<T>(cmd, args);
}

export async function listen<T = unknown>(
  event: string,
  handler: EventHandler<T>,
): Promise<UnlistenFn> {
  return (await getListen())<T>(event, handler);
}

export async function emit(event: string, payload?: unknown): Promise<void> {
  return (await getEmit())(event, payload);
}

export async function emitTo(
  target: EventTargetSpec,
  event: string,
  payload?: unknown,
): Promise<void> {
  return (await getEmitTo())(target, event, payload);
}

export type ReleaseMic = () => Promise<void>;

/**
 * Claims the microphone for this page's own audio capture, so that a dictation start knows the
 * window is using it. Outside the application it answers at once a release that does nothing. A
 * failing claim rejects; a failing release is ignored.
 */
export async function claimWebMic(): Promise<ReleaseMic> {
  if (!isInsideApp()) return async () => {};
  const call = await getInvoke();
  const token = await call<string | null>("claim_web_mic");
  return async () => {
    if (typeof token !== "string" || token === "") return;
    try {
      await call("release_web_mic", { token });
    } catch {
      // The native side clears a stale claim when the window goes away.
    }
  };
}
