import { describe, expect, it, vi } from "vitest";
import * as commands from "../../src/shared/commands";
import { accountAction, isLlmUnconfigured } from "../../src/shared/errors";
import { resolveTriggerChoice, setHoldTrigger, setTrackpadEnabled } from "../../src/shared/holdTrigger";
import { createLogger } from "../../src/shared/logger";
import { FakeNative } from "../support/fakeNative";

describe("command access", () => {
  it("sends the exact command names and argument keys", async () => {
    const native = new FakeNative().install();
    for (const cmd of [
      "pelzan_polish_with_blanks",
      "pelzan_blank_rewrite",
      "pelzan_memory_add",
      "pelzan_memory_list",
      "pelzan_agent_mcp_setup",
      "pelzan_set_settings",
      "pelzan_auth_verify",
      "pelzan_notify_update",
      "plugin:keyhook|set_trigger_paused",
    ])
      native.on(cmd, null);
    await commands.polishWithBlanks({ sceneId: "s", text: "t", mode: "polish" });
    await commands.polishWithBlanks({ sceneId: "s", text: "t", prompt: "p", stream: 3, mode: "polish" });
    await commands.blankRewrite({ sceneId: "s", segments: [], values: {}, blankId: "b1" });
    await commands.memoryAdd("todo", "buy milk");
    await commands.memoryList();
    await commands.agentMcpSetup(true);
    await commands.setSettings({ holdTrigger: "fn" });
    await commands.authVerify("a@b.c", "123456");
    await commands.notifyUpdate("T", "B");
    await commands.setTriggerPaused(true);
    expect(native.calls).toEqual([
      { cmd: "pelzan_polish_with_blanks", args: { sceneId: "s", text: "t", prompt: null, mode: "polish" } },
      { cmd: "pelzan_polish_with_blanks", args: { sceneId: "s", text: "t", prompt: "p", stream: 3, mode: "polish" } },
      { cmd: "pelzan_blank_rewrite", args: { sceneId: "s", segments: [], values: {}, blankId: "b1", prompt: null } },
      { cmd: "pelzan_memory_add", args: { kind: "todo", text: "buy milk", note: null } },
      { cmd: "pelzan_memory_list", args: { kind: null, query: null } },
      { cmd: "pelzan_agent_mcp_setup", args: { req: { enable: true } } },
      { cmd: "pelzan_set_settings", args: { settings: { holdTrigger: "fn" } } },
      { cmd: "pelzan_auth_verify", args: { email: "a@b.c", code: "123456" } },
      { cmd: "pelzan_notify_update", args: { title: "T", body: "B" } },
      { cmd: "plugin:keyhook|set_trigger_paused", args: { paused: true } },
    ]);
  });

  it("ignores the errors of a stream cancel and sends none without a session", async () => {
    const native = new FakeNative().install().fail("pelzan_polish_stream_cancel", "gone");
    await commands.polishStreamCancel();
    await expect(commands.polishStreamCancel(5)).resolves.toBeUndefined();
    expect(native.calls).toEqual([{ cmd: "pelzan_polish_stream_cancel", args: { upto: 5 } }]);
  });

  it("answers false for the trackpad when the key-hook plugin fails", async () => {
    new FakeNative().install().fail("plugin:keyhook|has_trackpad", "Command plugin:keyhook|has_trackpad not allowed by ACL");
    expect(await commands.hasTrackpad()).toBe(false);
  });

  it("passes other command errors unchanged", async () => {
    new FakeNative().install().fail("pelzan_polish_with_blanks", "POLISH_TIMEOUT");
    await expect(commands.polishWithBlanks({ sceneId: "s", text: "t", mode: "m" })).rejects.toBe("POLISH_TIMEOUT");
  });
});

describe("logger", () => {
  it("tags console lines and forwards them to the native log, trace without its marker", async () => {
    const native = new FakeNative().install().on("log_from_frontend", null);
    const debug = vi.spyOn(console, "debug").mockImplementation(() => {});
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const log = createLogger("FloatPanel");
    log.warn("slow");
    log.trace("tick");
    await Promise.resolve();
    expect(warn).toHaveBeenCalledWith("[FloatPanel] slow");
    expect(debug).toHaveBeenCalledWith("[FloatPanel] [TRACE] tick");
    expect(native.calls).toEqual([
      { cmd: "log_from_frontend", args: { level: "warn", message: "[FloatPanel] slow" } },
      { cmd: "log_from_frontend", args: { level: "trace", message: "[FloatPanel] tick" } },
    ]);
  });

  it("ignores a failed send", async () => {
    new FakeNative().install().fail("log_from_frontend", "down");
    vi.spyOn(console, "error").mockImplementation(() => {});
    expect(() => createLogger("X").error("boom")).not.toThrow();
    await new Promise((r) => setTimeout(r, 0));
  });
});

describe("hold-trigger preferences", () => {
  it("chooses fn on Windows and honours the stored trigger elsewhere", () => {
    const stored = { holdTrigger: "rightOption", trackpadEnabled: true };
    expect(resolveTriggerChoice(stored, { windows: true, customValid: true, trackpad: true })).toEqual({
      keyboard: "fn",
      trackpadEnabled: true,
      threeFinger: false,
    });
    expect(resolveTriggerChoice(stored, { windows: false, customValid: false, trackpad: true })).toEqual({
      keyboard: "rightOption",
      trackpadEnabled: true,
      threeFinger: true,
    });
    expect(resolveTriggerChoice({ holdTrigger: "custom" }, { windows: false, customValid: false, trackpad: false }).keyboard).toBe("fn");
    expect(resolveTriggerChoice({ trackpadEnabled: false }, { windows: false, customValid: true, trackpad: true })).toMatchObject({
      trackpadEnabled: false,
      threeFinger: false,
    });
  });

  it("saves one patch after another, each over freshly read preferences", async () => {
    let stored: Record<string, unknown> = { holdTrigger: "firmPress", other: 1 };
    const native = new FakeNative().install();
    native.on("pelzan_get_settings", () => ({ ...stored }));
    native.on("pelzan_set_settings", async (args) => {
      await new Promise((r) => setTimeout(r, 5));
      stored = args.settings as Record<string, unknown>;
      return stored;
    });
    const first = setTrackpadEnabled(false);
    const second = setHoldTrigger("custom", ["ControlRight"]);
    await Promise.all([first, second]);
    expect(native.commandNames()).toEqual([
      "pelzan_get_settings",
      "pelzan_set_settings",
      "pelzan_get_settings",
      "pelzan_set_settings",
    ]);
    expect(native.calls[1].args.settings).toEqual({ holdTrigger: "fn", other: 1, trackpadEnabled: false });
    expect(stored).toEqual({ holdTrigger: "custom", customTrigger: ["ControlRight"], other: 1, trackpadEnabled: false });
  });

  it("keeps the queue going after a failed save", async () => {
    const native = new FakeNative().install().fail("pelzan_get_settings", "read failed");
    await expect(setTrackpadEnabled(true)).rejects.toBe("read failed");
    native.on("pelzan_get_settings", {}).on("pelzan_set_settings", (a) => a.settings);
    await expect(setTrackpadEnabled(true)).resolves.toEqual({ trackpadEnabled: true });
  });
});

describe("error helpers", () => {
  it("recognises an unconfigured language model and the account action", () => {
    expect(isLlmUnconfigured("POLISH_FAILED: LLM not configured")).toBe(true);
    expect(isLlmUnconfigured("润色失败：未找到 provider")).toBe(true);
    expect(isLlmUnconfigured("POLISH_TIMEOUT")).toBe(false);
    expect(accountAction({ loggedIn: true })).toBe("record");
    expect(accountAction(null)).toBe("signin");
  });
});
