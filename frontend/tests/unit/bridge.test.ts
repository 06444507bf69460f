import { describe, expect, it, vi } from "vitest";
import { invoke, Resource } from "../../src/bridge/core";
import { emit, emitTo, listen, once } from "../../src/bridge/event";
import { BRIDGE_UNAVAILABLE } from "../../src/bridge/transport";
import * as wrappers from "../../src/i18n/bridge";
import { FakeNative } from "../support/fakeNative";

const flush = () => new Promise((r) => setTimeout(r, 0));

describe("commands", () => {
  it("sends the command with its argument object, an empty one when none is given", async () => {
    const native = new FakeNative().install().on("pelzan_get_settings", { a: 1 }).on("x", 2);
    expect(await invoke("pelzan_get_settings")).toEqual({ a: 1 });
    await invoke("x", { sceneId: "s1" });
    expect(native.calls).toEqual([
      { cmd: "pelzan_get_settings", args: {} },
      { cmd: "x", args: { sceneId: "s1" } },
    ]);
  });

  it("rejects with the native error value exactly as given", async () => {
    const errorValue = { code: "RECORDER_MIC_BUSY", detail: 3 };
    new FakeNative().install().fail("start_vad_recording", errorValue).fail("load_history", "HISTORY_FAILED: disk");
    await expect(invoke("start_vad_recording")).rejects.toBe(errorValue);
    await expect(invoke("load_history")).rejects.toBe("HISTORY_FAILED: disk");
  });

  it("rejects outside the application's webview, for commands and subscriptions alike", async () => {
    await expect(invoke("pelzan_get_settings")).rejects.toBe(BRIDGE_UNAVAILABLE);
    await expect(listen("navigate-to", () => {})).rejects.toBe(BRIDGE_UNAVAILABLE);
    await expect(wrappers.invoke("pelzan_get_settings")).rejects.toBe(BRIDGE_UNAVAILABLE);
  });

  it("closes a native resource by its rid", async () => {
    const native = new FakeNative().install().on("plugin:resources|close", null);
    await new Resource(7).close();
    expect(native.calls).toEqual([{ cmd: "plugin:resources|close", args: { rid: 7 } }]);
  });
});

describe("events", () => {
  it.each([
    ["no target", undefined, { kind: "Any" }],
    ["a window label", "float-panel", { kind: "AnyLabel", label: "float-panel" }],
    ["a target record", { kind: "AnyLabel", label: "pick" }, { kind: "AnyLabel", label: "pick" }],
  ])("listen with %s subscribes with the right target", async (_name, target, expected) => {
    const native = new FakeNative().install();
    await listen("navigate-to", () => {}, target === undefined ? undefined : { target });
    const [call] = native.callsOf("plugin:event|listen");
    expect(Object.keys(call.args).sort()).toEqual(["event", "handler", "target"]);
    expect(call.args.target).toEqual(expected);
    expect(typeof call.args.handler).toBe("number");
  });

  it("delivers events until the unsubscribe function runs, which unlistens by the listener id", async () => {
    const native = new FakeNative().install();
    const seen: unknown[] = [];
    const stop = await listen<string>("navigate-to", (e) => seen.push(e.payload));
    native.deliver("navigate-to", "settings");
    stop();
    await flush();
    native.deliver("navigate-to", "skills");
    expect(seen).toEqual(["settings"]);
    const [unlisten] = native.callsOf("plugin:event|unlisten");
    expect(unlisten.args).toEqual({ event: "navigate-to", eventId: 100 });
  });

  it("once unsubscribes by the delivered id before the handler runs, and handles one event", async () => {
    const native = new FakeNative().install();
    const seen: unknown[] = [];
    await once<number>("models-preloaded", (e) => {
      seen.push([e.payload, native.callsOf("plugin:event|unlisten").length]);
    });
    native.deliver("models-preloaded", 1);
    native.deliver("models-preloaded", 2);
    expect(seen).toEqual([[1, 1]]);
    expect(native.callsOf("plugin:event|unlisten")[0].args).toEqual({ event: "models-preloaded", eventId: 100 });
  });

  it("emits to every subscriber and to a window by label", async () => {
    const native = new FakeNative("float-panel").install();
    await emit("app-ready");
    await emitTo("float-panel", "pelzan-offer-original", 4);
    await emitTo({ kind: "Any" }, "x", null);
    expect(native.calls.map((c) => [c.cmd, c.args])).toEqual([
      ["plugin:event|emit", { event: "app-ready", payload: undefined }],
      ["plugin:event|emit_to", { target: { kind: "AnyLabel", label: "float-panel" }, event: "pelzan-offer-original", payload: 4 }],
      ["plugin:event|emit_to", { target: { kind: "Any" }, event: "x", payload: null }],
    ]);
  });
});

describe("lazily loaded wrappers", () => {
  it("listen through the wrappers always subscribes with {kind: Any}", async () => {
    const native = new FakeNative("pick").install();
    const seen: unknown[] = [];
    await wrappers.listen("pelzan-pick-open", (e) => seen.push(e.payload));
    expect(native.callsOf("plugin:event|listen")[0].args.target).toEqual({ kind: "Any" });
    native.deliver("pelzan-pick-open", { seq: 1 });
    expect(seen).toEqual([{ seq: 1 }]);
  });

  it("loads the command module on the first invoke only, and retries a load that failed", async () => {
    vi.resetModules();
    const fresh = await import("../../src/i18n/bridge");
    const native = new FakeNative().install().on("pelzan_pick_apply", true);
    const load = vi.spyOn(fresh.bridgeLoaders, "core").mockRejectedValueOnce(new Error("chunk failed"));
    await expect(fresh.invoke("pelzan_pick_apply", { value: "a" })).rejects.toThrow("chunk failed");
    await fresh.invoke("pelzan_pick_apply", { value: "b" });
    await fresh.invoke("pelzan_pick_apply", { value: "c" });
    expect(load).toHaveBeenCalledTimes(2);
    expect(native.callsOf("pelzan_pick_apply").map((c) => c.args.value)).toEqual(["b", "c"]);
  });
});

describe("microphone claim", () => {
  it("is a no-op outside the application", async () => {
    const release = await wrappers.claimWebMic();
    await expect(release()).resolves.toBeUndefined();
  });

  it("claims, then releases with the token and ignores a failing release", async () => {
    const native = new FakeNative().install().on("claim_web_mic", "tok-1").fail("release_web_mic", "gone");
    const release = await wrappers.claimWebMic();
    await expect(release()).resolves.toBeUndefined();
    expect(native.calls).toEqual([
      { cmd: "claim_web_mic", args: {} },
      { cmd: "release_web_mic", args: { token: "tok-1" } },
    ]);
  });

  it("releases nothing when the claim answered no token, and rejects when the claim fails", async () => {
    const native = new FakeNative().install().on("claim_web_mic", null);
    await (await wrappers.claimWebMic())();
    expect(native.commandNames()).toEqual(["claim_web_mic"]);
    native.fail("claim_web_mic", "RECORDER_MIC_BUSY");
    await expect(wrappers.claimWebMic()).rejects.toBe("RECORDER_MIC_BUSY");
  });
});
