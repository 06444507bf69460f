import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { i18n } from "../../src/i18n";
import { INTRO_LATEST_MS } from "../../src/main/onboarding/Intro";
import { FIRST_STEP_WAIT_MS, OnboardingFlow, firstStep } from "../../src/main/onboarding/OnboardingFlow";
import { frameDirection } from "../../src/main/onboarding/StepFrame";
import { resetTriggerDisplayCache } from "../../src/main/onboarding/triggerDisplay";
import { setDesktopSession } from "../../src/main/desktopSession";
import { Rig } from "../support/dictationRig";
import { FakeNative } from "../support/fakeNative";
import { stubProperty } from "../support/stubs";
import { setReducedMotion, useFakeClock } from "./timers";

async function settle(ms = 0): Promise<void> {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

let permissionState: string;
let allowRequest: boolean;

function stubMicrophone(): void {
  stubProperty(navigator, "permissions", {
    value: { query: vi.fn(async () => ({ state: permissionState })) },
  });
  stubProperty(navigator, "mediaDevices", {
    value: {
      getUserMedia: vi.fn(async () => {
        if (!allowRequest) throw new Error("NotAllowedError");
        return { getTracks: () => [] };
      }),
    },
  });
}

/** Answers what every step needs; the shortcut test command announces itself as the native side does. */
function nativeSide(native = new FakeNative().install()): FakeNative {
  for (const cmd of ["log_from_frontend", "hide_accessibility_drag_guide", "stop_mic_level_test", "plugin:opener|open_url"]) {
    native.on(cmd, null);
  }
  return native
    .on("pelzan_auth_status", { loggedIn: true })
    .on("pelzan_get_settings", { holdTrigger: "fn" })
    .on("claim_web_mic", null)
    .on("start_mic_level_test", { testId: 1, device: "Mic", fellBack: false, maxSecs: 20 })
    .on("set_onboarding_shortcut_test", (args) => {
      native.deliver("pelzan-onboarding-shortcut-test", { active: args.active === true });
      return null;
    });
}

const progress = () => screen.getByRole("progressbar", { name: "Setup progress" });
const click = (name: string) => fireEvent.click(screen.getByRole("button", { name }));

beforeEach(async () => {
  for (const level of ["info", "debug", "warn", "error"] as const) vi.spyOn(console, level).mockImplementation(() => {});
  useFakeClock();
  resetTriggerDisplayCache();
  setDesktopSession(null);
  permissionState = "granted";
  allowRequest = true;
  stubMicrophone();
  await i18n.changeLanguage("en");
});

describe("first step and moves", () => {
  it("a signed-in user starts at the permissions step with 2 / 7; a failing status starts at sign-in", async () => {
    const native = nativeSide();
    const { unmount } = render(<OnboardingFlow skipIntro onComplete={() => {}} />);
    await settle();
    expect(progress()).toHaveAttribute("aria-valuenow", "2");
    expect(progress()).toHaveTextContent("2 / 7");
    expect(screen.getByRole("heading", { name: "Turn on the microphone" })).toBeInTheDocument();
    expect(native.callsOf("hide_accessibility_drag_guide")).toHaveLength(1);
    unmount();
    expect(native.callsOf("hide_accessibility_drag_guide")).toHaveLength(2);

    nativeSide().fail("pelzan_auth_status", "Failed to read the session: disk I/O error");
    render(<OnboardingFlow skipIntro onComplete={() => {}} />);
    await settle();
    expect(progress()).toHaveAttribute("aria-valuenow", "1");
    expect(screen.getByRole("heading", { name: "Welcome to Pelzan" })).toBeInTheDocument();
  });

  it("a build without the cloud account starts at the permissions: nobody could sign in", async () => {
    nativeSide().fail("pelzan_auth_status", "pelzan_auth_status: not available in this build");
    render(<OnboardingFlow skipIntro onComplete={() => {}} />);
    await settle();
    expect(progress()).toHaveAttribute("aria-valuenow", "2");
    expect(screen.getByRole("heading", { name: "Turn on the microphone" })).toBeInTheDocument();
  });

  it("a signed-out user may go on without an account: the sign-in step's skip leads to the permissions", async () => {
    nativeSide().on("pelzan_auth_status", { loggedIn: false });
    render(<OnboardingFlow skipIntro onComplete={() => {}} />);
    await settle();
    expect(screen.getByRole("heading", { name: "Welcome to Pelzan" })).toBeInTheDocument();
    click("Skip for now");
    await settle(1000);
    expect(progress()).toHaveAttribute("aria-valuenow", "2");
    expect(screen.getByRole("heading", { name: "Turn on the microphone" })).toBeInTheDocument();
  });

  describe("a sign-in status that does not answer", () => {
    const intro = () => document.querySelector(".pz-ob-intro");
    afterEach(() => setReducedMotion(false));

    it("does not keep the intro up: the sign-in step comes at the deadline, and a late answer still decides", async () => {
      setReducedMotion(true);
      const status = nativeSide().deferred("pelzan_auth_status");
      render(<OnboardingFlow onComplete={() => {}} />);
      await settle(FIRST_STEP_WAIT_MS - 1);
      expect(intro()).not.toBeNull();
      expect(screen.queryByRole("progressbar")).toBeNull();
      await settle(1);
      expect(screen.getByRole("heading", { name: "Welcome to Pelzan" })).toBeInTheDocument();
      await settle(1000);
      expect(intro()).toBeNull();
      expect(console.warn).toHaveBeenCalledWith(expect.stringContaining("sign-in status did not answer"));

      status.resolve({ loggedIn: true });
      await settle();
      expect(progress()).toHaveAttribute("aria-valuenow", "2");
    });

    it("leaves a late answer alone once the user moved, and an answer in time is never overtaken", async () => {
      setReducedMotion(true);
      let status = nativeSide().deferred("pelzan_auth_status");
      const { unmount } = render(<OnboardingFlow onComplete={() => {}} />);
      await settle(FIRST_STEP_WAIT_MS + 1000);
      click("Skip for now");
      await settle(1000);
      status.resolve({ loggedIn: false });
      await settle();
      expect(progress()).toHaveAttribute("aria-valuenow", "2");
      unmount();
      vi.mocked(console.warn).mockClear();

      status = nativeSide().deferred("pelzan_auth_status");
      render(<OnboardingFlow onComplete={() => {}} />);
      await settle(FIRST_STEP_WAIT_MS - 100);
      status.resolve({ loggedIn: true });
      await settle(FIRST_STEP_WAIT_MS);
      expect(progress()).toHaveAttribute("aria-valuenow", "2");
      expect(console.warn).not.toHaveBeenCalledWith(expect.stringContaining("sign-in status did not answer"));
    });
  });

  it("the intro ends by the clock when its animation gets no frames", async () => {
    const late = expect.stringContaining("the intro's animation did not end");
    nativeSide().on("pelzan_auth_status", { loggedIn: false });
    // A page that stopped getting animation frames.
    vi.spyOn(window, "requestAnimationFrame").mockImplementation(() => 1);
    render(<OnboardingFlow onComplete={() => {}} />);
    await settle(INTRO_LATEST_MS - 1);
    expect(screen.queryByRole("progressbar")).toBeNull();
    expect(console.warn).not.toHaveBeenCalledWith(late);
    await settle(1);
    expect(screen.getByRole("heading", { name: "Welcome to Pelzan" })).toBeInTheDocument();
    expect(console.warn).toHaveBeenCalledWith(late);
    await settle(1000);
    expect(document.querySelector(".pz-ob-intro")).toBeNull();
  });

  it.each([
    [{ loggedIn: true }, undefined, "permissions"],
    [{ loggedIn: false }, undefined, "signin"],
    [null, "pelzan_auth_status: not available in this build", "permissions"],
    [null, new Error("network down"), "signin"],
  ] as const)("first step for status %j and failure %s is %s", (status, failure, expected) => {
    expect(firstStep(status, failure)).toBe(expected);
  });

  it("enables Next when the permission reads granted at mount and slides forward, back going back", async () => {
    nativeSide();
    render(<OnboardingFlow skipIntro onComplete={() => {}} />);
    await settle();
    expect(screen.getByText("On")).toBeInTheDocument();
    click("Next");
    await settle();
    expect(document.querySelector(".pz-step")).toHaveAttribute("data-direction", "forward");
    expect(screen.getByRole("heading", { name: "Check your microphone" })).toBeInTheDocument();
    click("Back");
    await settle();
    expect(document.querySelector(".pz-step")).toHaveAttribute("data-direction", "back");
    expect(screen.getByRole("button", { name: "Next" })).toBeEnabled();
  });

  it("after a denial the button opens the privacy page, then asks again", async () => {
    permissionState = "prompt";
    allowRequest = false;
    const native = nativeSide();
    render(<OnboardingFlow skipIntro onComplete={() => {}} />);
    await settle();
    expect(screen.getByRole("button", { name: "Next" })).toBeDisabled();
    click("Allow");
    await settle();
    expect(native.callsOf("plugin:opener|open_url")).toEqual([]);
    expect(screen.getByRole("button", { name: "Open system settings" })).toBeInTheDocument();
    expect(screen.getByText("Microphone access")).toBeInTheDocument();
    allowRequest = true;
    const requests = vi.mocked(navigator.mediaDevices.getUserMedia);
    requests.mockClear();
    native.fail("plugin:opener|open_url", "xdg-open failed");
    click("Open system settings");
    await settle();
    expect(native.callsOf("plugin:opener|open_url").map((c) => c.args)).toEqual([{ url: "ms-settings:privacy-microphone" }]);
    expect(requests).toHaveBeenCalledTimes(1);
    expect(screen.getByRole("button", { name: "Next" })).toBeEnabled();
  });

  it("takes a granted or denied answer on focus and ignores others", async () => {
    permissionState = "prompt";
    nativeSide();
    render(<OnboardingFlow skipIntro onComplete={() => {}} />);
    await settle();
    expect(screen.getByRole("button", { name: "Allow" })).toBeInTheDocument();
    permissionState = "granted";
    fireEvent.focus(window);
    await settle();
    expect(screen.getByRole("button", { name: "Next" })).toBeEnabled();
    permissionState = "prompt";
    fireEvent.focus(window);
    await settle();
    expect(screen.getByRole("button", { name: "Next" })).toBeEnabled();
  });
});

describe("signing-in overlay", () => {
  it("shows after 250 ms of reported processing, only on the sign-in step", async () => {
    const native = nativeSide().on("pelzan_auth_status", { loggedIn: false }).on("pelzan_desktop_login_url", "https://id.example/login");
    render(<OnboardingFlow skipIntro onComplete={() => {}} />);
    await settle();
    click("Sign in via browser");
    await settle();
    // The browser came back: the native side completes the sign-in.
    native.deliver("pelzan-auth-processing", null);
    await settle();
    await settle(200);
    expect(screen.queryByText("Signing in to Pelzan…")).toBeNull();
    await settle(100);
    expect(screen.getByText("Signing in to Pelzan…")).toBeInTheDocument();
    expect(document.querySelector(".pz-ob-stage")).not.toBeVisible();
    native.deliver("pelzan-auth-error", "AUTH_TIMEOUT");
    await settle();
    expect(screen.queryByText("Signing in to Pelzan…")).toBeNull();
    expect(screen.getByRole("alert")).toHaveTextContent("AUTH_TIMEOUT");

    click("Sign in via browser");
    await settle(100);
    native.deliver("pelzan-auth-processing", null);
    native.on("pelzan_auth_status", { loggedIn: true });
    native.deliver("pelzan-auth-changed", null);
    await settle(400);
    expect(screen.getByRole("heading", { name: "Turn on the microphone" })).toBeInTheDocument();
    expect(screen.queryByText("Signing in to Pelzan…")).toBeNull();
    expect(native.callsOf("pelzan_desktop_login_url")).toHaveLength(2);
  });
});

describe("shortcut test", () => {
  let rig: Rig;
  afterEach(() => rig.dispose());

  async function toShortcut(native: FakeNative) {
    rig = await new Rig(native).mount();
    nativeSide(native);
    render(<OnboardingFlow skipIntro onComplete={() => {}} />);
    await settle();
    click("Next");
    await settle();
    click("Continue anyway");
    await settle();
  }
  const hold = () => rig.hold("down");

  it("a hold confirms the step; going back and forth needs a new confirmation; leaving switches the test off", async () => {
    const native = new FakeNative().install();
    await toShortcut(native);
    expect(screen.getByRole("heading", { name: "Try your dictation key" })).toBeInTheDocument();
    expect(native.callsOf("set_onboarding_shortcut_test").map((c) => c.args)).toEqual([{ active: true }]);
    expect(screen.getByRole("button", { name: "Next" })).toBeDisabled();
    expect(screen.getByText("Waiting for you to hold Right Ctrl…")).toBeInTheDocument();
    hold();
    await settle(50);
    expect(native.callsOf("start_vad_recording")).toEqual([]);
    expect(screen.getByText("The capsule opened with right Ctrl. You are all set.")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Next" })).toBeEnabled();
    expect(screen.queryByRole("button", { name: "Skip for now" })).toBeNull();

    click("Back");
    await settle(1300);
    expect(native.callsOf("set_onboarding_shortcut_test").map((c) => c.args)).toEqual([{ active: true }, { active: false }]);
    expect(rig.wiring.shortcutTestOn).toBe(false);
    click("Continue anyway");
    await settle();
    expect(screen.getByRole("button", { name: "Next" })).toBeDisabled();
    expect(screen.getByRole("button", { name: "Skip for now" })).toBeInTheDocument();
    hold();
    await settle(50);
    expect(screen.getByRole("button", { name: "Next" })).toBeEnabled();
    click("Next");
    await settle();
    expect(native.callsOf("set_onboarding_shortcut_test").at(-1)!.args).toEqual({ active: false });
    expect(rig.wiring.shortcutTestOn).toBe(false);
  });

  it("on a Wayland desktop says what works; where the key is seen only in X11 windows it lets the user go on", async () => {
    const native = new FakeNative().install();
    setDesktopSession({ kind: "wayland", desktop: "sway", trigger: "sway-ipc", paste: "virtual-keyboard", limitation: "", notice: false });
    await toShortcut(native);
    expect(screen.getByText("Dictation on this Wayland desktop (sway)")).toBeInTheDocument();
    expect(screen.getByText("Holding the dictation key is seen in every window.")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Next" })).toBeDisabled();
    expect(screen.getByText("Waiting for you to hold Right Ctrl…")).toBeInTheDocument();

    act(() =>
      setDesktopSession({ kind: "wayland", desktop: "GNOME", trigger: "xwayland-only", paste: "clipboard-only", limitation: "", notice: false }),
    );
    await settle();
    expect(screen.getByText(/seen only while an X11 window/)).toBeInTheDocument();
    expect(screen.getByText("On this desktop the key is seen only in an X11 window: hold it there to try it, or go on.")).toBeInTheDocument();
    expect(screen.queryByText("Waiting for you to hold Right Ctrl…")).toBeNull();
    click("Next");
    await settle(1000);
    expect(native.callsOf("set_onboarding_shortcut_test").at(-1)!.args).toEqual({ active: false });
    expect(screen.queryByRole("heading", { name: "Try your dictation key" })).toBeNull();
  });

  it("a failing subscription shows the start failure and never switches the test on", async () => {
    const native = new FakeNative().install();
    const listen = native.on.bind(native);
    await toShortcut(native);
    expect(screen.queryByRole("alert")).toBeNull();
    click("Back");
    await settle();
    const original = native.bridge.invoke;
    native.bridge.invoke = (cmd, args) =>
      cmd === "plugin:event|listen" && (args as { event?: string }).event === "onboarding-shortcut-confirmed"
        ? Promise.reject("listen refused")
        : original(cmd, args);
    void listen;
    click("Continue anyway");
    await settle();
    expect(screen.getByRole("alert")).toHaveTextContent("Could not start the shortcut test. Go back and try again.");
    expect(native.callsOf("set_onboarding_shortcut_test").map((c) => c.args)).toEqual([
      { active: true },
      { active: false },
    ]);
    expect(screen.getByRole("button", { name: "Skip for now" })).toBeInTheDocument();
  });
});

describe("step frame", () => {
  it.each([
    [null, "practice-0", "back", "back"],
    ["practice-0", "practice-1", "back", "forward"],
    ["practice-2", "practice-1", "forward", "back"],
    ["shortcut", "practice-0", "back", "back"],
    ["recap", "practice-2", "back", "back"],
  ] as const)("%s → %s with %s passed slides %s", (previous, next, passed, expected) => {
    expect(frameDirection(previous, next, passed)).toBe(expected);
  });
});
