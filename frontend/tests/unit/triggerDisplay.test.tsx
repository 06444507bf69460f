import { act, render, renderHook, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { i18n } from "../../src/i18n";
import { KeyCaps } from "../../src/main/onboarding/KeyCaps";
import { resetTriggerDisplayCache, useTriggerDisplay } from "../../src/main/onboarding/triggerDisplay";
import { FakeNative } from "../support/fakeNative";

async function flush(): Promise<void> {
  await act(async () => {
    for (let i = 0; i < 5; i++) await Promise.resolve();
  });
}

let native: FakeNative;

beforeEach(async () => {
  vi.spyOn(console, "warn").mockImplementation(() => {});
  resetTriggerDisplayCache();
  await i18n.changeLanguage("en");
  native = new FakeNative().install().on("log_from_frontend", null);
});

describe("trigger display", () => {
  it.each(["custom", "rightOption", "dictationKey", undefined])("a stored %s still shows Right Ctrl", async (holdTrigger) => {
    native.on("pelzan_get_settings", { holdTrigger, customTrigger: ["ControlLeft", "KeyK"], trackpadEnabled: false });
    const { result } = renderHook(() => useTriggerDisplay());
    expect(result.current.loaded).toBe(false);
    await flush();
    expect(result.current).toEqual({
      keyboard: "fn",
      keyboardKey: "keyboardWin",
      keyboardKeycaps: ["Right Ctrl"],
      keyboardLabel: "Right Ctrl",
      trackpad: false,
      threeFinger: false,
      trackpadEnabled: false,
      loaded: true,
    });
  });

  it("shares one cache: a later view starts loaded; a failed read also counts as loaded; changes are applied", async () => {
    native.fail("pelzan_get_settings", "boom");
    const first = renderHook(() => useTriggerDisplay());
    await flush();
    expect(first.result.current.loaded).toBe(true);
    expect(first.result.current.trackpadEnabled).toBe(true);

    native.deliver("pelzan-settings-changed", { holdTrigger: "custom", trackpadEnabled: false });
    await flush();
    expect(first.result.current.trackpadEnabled).toBe(false);

    const getSettings = native.deferred("pelzan_get_settings");
    const second = renderHook(() => useTriggerDisplay());
    expect(second.result.current.loaded).toBe(true);
    expect(second.result.current.trackpadEnabled).toBe(false);
    await flush();
    expect(getSettings.waiting).toBe(1);

    await act(async () => i18n.changeLanguage("zh"));
    expect(second.result.current.keyboardLabel).toBe("右 Ctrl");
  });

  it("releases a subscription that resolves after unmount", async () => {
    native.on("pelzan_get_settings", {});
    const { unmount } = renderHook(() => useTriggerDisplay());
    unmount();
    await flush();
    expect(native.subscriptions.size).toBe(0);
  });

  it("draws one key cap per text, small and muted when asked", () => {
    render(<KeyCaps caps={["Ctrl", "K"]} size="small" muted />);
    const caps = screen.getAllByText(/Ctrl|K/);
    expect(caps.map((c) => c.tagName)).toEqual(["KBD", "KBD"]);
    expect(caps[0].parentElement).toHaveAttribute("data-size", "small");
    expect(caps[0].parentElement).toHaveAttribute("data-muted", "true");
  });
});
