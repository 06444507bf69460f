import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import { i18n } from "../../src/i18n";
import { SETTINGS_UPDATED_EVENT, ToastProvider } from "../../src/main/components";
import { PrivacySettingsView } from "../../src/main/views";
import { FakeNative } from "../support/fakeNative";

async function flush(): Promise<void> {
  await act(async () => {
    for (let i = 0; i < 30; i++) await Promise.resolve();
  });
}

interface Options {
  settings?: Record<string, unknown>;
  loggedIn?: boolean | null;
  retention?: number | null;
  audio?: { enabled: boolean; count: number; bytes: number };
  sync?: Record<string, unknown> | { fail: string };
}

const SYNC_ON = { state: "active", signedIn: true, pending: 0, lastSyncAt: null, lastError: null, removalPending: false, removalNeedsOtherAccount: false };
const SYNC_OFF_SIGNED_OUT = { ...SYNC_ON, state: "off", signedIn: false };

function native(options: Options = {}) {
  const state = { settings: { ...(options.settings ?? {}) } as Record<string, unknown> };
  const fake = new FakeNative().install();
  fake
    .on("log_from_frontend", null)
    .on("pelzan_get_settings", () => ({ ...state.settings }))
    .on("pelzan_set_settings", (args) => {
      state.settings = { ...(args.settings as Record<string, unknown>), answered: true };
      return state.settings;
    })
    .on("get_history_retention", { days: options.retention ?? null })
    .on("get_audio_history_status", options.audio ?? { enabled: false, count: 0, bytes: 0 });
  if (options.loggedIn === null) fake.fail("pelzan_auth_status", "pelzan_auth_status: not available in this build");
  else fake.on("pelzan_auth_status", { loggedIn: options.loggedIn ?? true });
  const sync = options.sync ?? SYNC_ON;
  if ("fail" in sync) fake.fail("history_sync_status", sync.fail);
  else fake.on("history_sync_status", sync);
  return { fake, state };
}

async function mount() {
  const props = { opened: [] as string[] };
  const view = render(
    <ToastProvider>
      <PrivacySettingsView onOpenHistory={() => props.opened.push("history")} onOpenAccount={() => props.opened.push("account")} />
    </ToastProvider>,
  );
  await flush();
  return { view, props };
}

/** The confirmation that is open (a closing one stays mounted for its exit). */
const openDialog = () => screen.queryAllByRole("alertdialog").find((d) => d.getAttribute("data-state") !== "closed") ?? null;
const switchNamed = (name: string) => screen.getByRole("switch", { name });
function chooseRetention(option: string) {
  fireEvent.click(screen.getByRole("button", { name: "Keep history" }));
  fireEvent.click(screen.getByRole("option", { name: option }));
}

beforeEach(async () => {
  await act(async () => void (await i18n.changeLanguage("en")));
});

describe("privacy: loading and the preference switches", () => {
  it("shows the skeleton, then the load failure with a retry that reads again", async () => {
    const { fake } = native();
    const read = fake.deferred("pelzan_get_settings");
    await mount();
    expect(screen.getByRole("status", { name: "Loading…" })).toBeInTheDocument();
    await act(async () => read.reject("SETTINGS_IO: disk"));
    await flush();
    expect(screen.getByRole("alert")).toHaveTextContent("Couldn’t load");
    fireEvent.click(screen.getByRole("button", { name: "Retry" }));
    await flush();
    await act(async () => read.resolve({ telemetryEnabled: true }));
    await flush();
    expect(switchNamed("Help improve candidates")).toHaveAttribute("aria-checked", "true");
  });

  it("writes the merged record, shows the answer and announces it; a failure toasts the error", async () => {
    const { fake } = native({ settings: { telemetryEnabled: false, other: 1 } });
    await mount();
    let announced = 0;
    window.addEventListener(SETTINGS_UPDATED_EVENT, () => announced++);
    fireEvent.click(switchNamed("Help improve candidates"));
    await flush();
    expect(fake.callsOf("pelzan_set_settings")[0].args.settings).toEqual({ telemetryEnabled: true, other: 1 });
    expect(switchNamed("Help improve candidates")).toHaveAttribute("aria-checked", "true");
    expect(announced).toBe(1);

    fake.fail("pelzan_set_settings", "SETTINGS_IO: read-only");
    fireEvent.click(switchNamed("Sort dictations into memory"));
    await flush();
    expect(screen.getByRole("alert")).toHaveTextContent("SETTINGS_IO: read-only");
    // The optimistic value stays until the next read.
    expect(switchNamed("Sort dictations into memory")).toHaveAttribute("aria-checked", "true");
  });

  it("signed out: memory sorting and sync are shown off and disabled, and the sign-in line opens the account", async () => {
    native({ loggedIn: false, settings: { classifyMemory: true, memorySyncEnabled: true } });
    const { props } = await mount();
    for (const name of ["Sort dictations into memory", "Sync memory"]) {
      expect(switchNamed(name)).toHaveAttribute("aria-checked", "false");
      expect(switchNamed(name)).toBeDisabled();
    }
    fireEvent.click(within(screen.getByText("Sign in to use these features.").parentElement!).getByRole("button", { name: "Sign in" }));
    expect(props.opened).toEqual(["account"]);
  });

  it("an unknown account status (the command not in this build) disables nothing", async () => {
    native({ loggedIn: null, settings: { classifyMemory: true } });
    await mount();
    expect(switchNamed("Sort dictations into memory")).toBeEnabled();
    expect(screen.queryByText("Sign in to use these features.")).toBeNull();
  });
});

describe("privacy: history retention", () => {
  it("from for ever to 30 days with 12 older records asks, naming 12, and sets on confirming", async () => {
    const { fake } = native({ retention: null });
    fake.on("preview_history_retention", 12).on("set_history_retention", { days: 30, removed: 12 });
    await mount();
    chooseRetention("30 days");
    await flush();
    expect(fake.callsOf("preview_history_retention")[0].args).toEqual({ days: 30 });
    const dialog = screen.getByRole("alertdialog");
    expect(dialog).toHaveTextContent("Keep history for 30 days?");
    expect(dialog).toHaveTextContent("12 older records will be deleted now.");
    expect(fake.callsOf("set_history_retention")).toHaveLength(0);
    fireEvent.click(within(dialog).getByRole("button", { name: "Keep 12 days" }));
    await flush();
    expect(fake.callsOf("set_history_retention")[0].args).toEqual({ days: 30 });
    expect(screen.getByText("Deleted 12 older records")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Keep history" })).toHaveTextContent("30 days");
  });

  it.each([
    ["lengthening never previews", 30, "90 days", { previews: 0, sets: 1 }],
    ["choosing for ever never previews", 30, "Forever", { previews: 0, sets: 1 }],
    ["the current value does nothing", 30, "30 days", { previews: 0, sets: 0 }],
  ])("%s", async (_what, current, option, expected) => {
    const { fake } = native({ retention: current });
    fake.on("preview_history_retention", 5).on("set_history_retention", (args) => ({ days: args.days, removed: 0 }));
    await mount();
    chooseRetention(option);
    await flush();
    expect(fake.callsOf("preview_history_retention")).toHaveLength(expected.previews);
    expect(fake.callsOf("set_history_retention")).toHaveLength(expected.sets);
    expect(openDialog()).toBeNull();
  });

  it("a stricter value with nothing to remove sets without asking; a failing preview only toasts", async () => {
    const { fake } = native({ retention: 90 });
    fake.on("preview_history_retention", 0).on("set_history_retention", (args) => ({ days: args.days, removed: 0 }));
    await mount();
    chooseRetention("7 days");
    await flush();
    expect(fake.callsOf("set_history_retention")).toHaveLength(1);
    expect(openDialog()).toBeNull();

    fake.fail("preview_history_retention", "HISTORY_DB: locked");
    chooseRetention("Forever");
    await flush();
    chooseRetention("30 days");
    await flush();
    expect(screen.getByRole("alert")).toHaveTextContent("HISTORY_DB: locked");
  });
});

describe("privacy: recordings", () => {
  it("with none stored the clear row is absent; with 3 it shows the count and size, and clearing confirms", async () => {
    const { fake } = native();
    let audio = { enabled: true, count: 0, bytes: 0 };
    fake.on("get_audio_history_status", () => audio);
    await mount();
    expect(screen.queryByRole("button", { name: "Delete all recordings" })).toBeNull();
    expect(switchNamed("Keep recordings")).toHaveAttribute("aria-checked", "true");

    audio = { enabled: true, count: 3, bytes: 3 * 1_048_576 + 200_000 };
    await act(async () => void window.dispatchEvent(new Event("audio-history-changed")));
    await flush();
    expect(screen.getByText("3 recordings stored")).toBeInTheDocument();
    expect(screen.getByText("Using 3.2 MB on this PC")).toBeInTheDocument();

    fake.on("clear_audio_history", () => (audio = { enabled: true, count: 0, bytes: 0 }));
    fireEvent.click(screen.getByRole("button", { name: "Delete all recordings" }));
    const dialog = screen.getByRole("alertdialog");
    expect(dialog).toHaveTextContent("The recordings kept on this PC will be deleted.");
    fireEvent.click(within(dialog).getByRole("button", { name: "Delete 3 recordings" }));
    await flush();
    expect(fake.callsOf("clear_audio_history")).toHaveLength(1);
    expect(screen.getByText("Recordings deleted")).toBeInTheDocument();
    expect(screen.queryByText(/recordings stored/)).toBeNull();
  });

  it("a failed status read counts as nothing kept; a failed switch toasts the error", async () => {
    const { fake } = native();
    fake.fail("get_audio_history_status", "HISTORY_DB: locked").fail("set_audio_history_enabled", "AUDIO_DIR: denied");
    await mount();
    expect(switchNamed("Keep recordings")).toHaveAttribute("aria-checked", "false");
    fireEvent.click(switchNamed("Keep recordings"));
    await flush();
    expect(screen.getByRole("alert")).toHaveTextContent("AUDIO_DIR: denied");
  });
});

describe("privacy: history sync", () => {
  it.each([
    "Command history_sync_status not found",
    "history_sync_status: not available in this build",
    "Command history_sync_status not allowed by ACL",
    "unknown command history_sync_status",
  ])("hides the row when the status read fails with %j", async (failure) => {
    native({ sync: { fail: failure } });
    await mount();
    expect(screen.queryByRole("switch", { name: "History sync" })).toBeNull();
  });

  it("signed out with sync off: the switch is disabled and the sign-in line shows", async () => {
    native({ sync: SYNC_OFF_SIGNED_OUT });
    await mount();
    expect(switchNamed("History sync")).toBeDisabled();
    expect(screen.getByText("Sign in to sync your history.")).toBeInTheDocument();
  });

  it.each([
    [{ state: "signedOut" }, "Paused while you are signed out."],
    [{ state: "otherAccount" }, "Paused: this history belongs to another account."],
    [{ state: "active", pending: 4 }, "4 waiting to sync"],
    [{ state: "active", lastError: "network", pending: 4 }, "Could not reach Pelzan Cloud. Will retry."],
    [{ state: "active", lastError: "weird" }, "Sync failed. Will retry."],
    [{ state: "off", lastError: "disabledElsewhere" }, "History sync was turned off on another device."],
  ])("status %j reads %j", async (status, text) => {
    native({ sync: { ...SYNC_ON, ...status } });
    await mount();
    expect(screen.getByTestId("history-sync-lines")).toHaveTextContent(text);
  });

  it("an action failing with HISTORY_SYNC_RATELIMITED shows the rate-limit message and reads the status again", async () => {
    const { fake } = native({ sync: { ...SYNC_ON, pending: 2 } });
    fake.fail("history_sync_now", "HISTORY_SYNC_RATELIMITED: slow down");
    await mount();
    expect(fake.callsOf("history_sync_status")).toHaveLength(1);
    fireEvent.click(screen.getByRole("button", { name: "Sync now" }));
    await flush();
    expect(screen.getByRole("alert")).toHaveTextContent("Too many requests. Will retry later.");
    expect(fake.callsOf("history_sync_status")).toHaveLength(2);
  });

  it("runs one action at a time", async () => {
    const { fake } = native({ sync: { ...SYNC_ON, pending: 2 } });
    const now = fake.deferred("history_sync_now");
    await mount();
    fireEvent.click(screen.getByRole("button", { name: "Sync now" }));
    fireEvent.click(screen.getByRole("button", { name: "Sync now" }));
    await flush();
    expect(now.waiting).toBe(1);
    expect(switchNamed("History sync")).toBeDisabled();
    await act(async () => now.resolve({ ...SYNC_ON, lastSyncAt: 1_700_000_000_000 }));
    await flush();
    expect(switchNamed("History sync")).toBeEnabled();
    expect(screen.getByTestId("history-sync-lines")).toHaveTextContent("Last synced");
  });

  it.each([
    [true, "info", "Deleting the cloud copy…"],
    [false, "success", "The cloud copy was deleted"],
  ])("disabling (removal pending %s) confirms first and gives the %s toast", async (removalPending, type, description) => {
    const { fake } = native();
    fake.on("history_sync_disable", { ...SYNC_ON, state: "off", removalPending });
    await mount();
    fireEvent.click(switchNamed("History sync"));
    const dialog = screen.getByRole("alertdialog");
    expect(dialog).toHaveTextContent("History on this PC is kept.");
    expect(fake.callsOf("history_sync_disable")).toHaveLength(0);
    fireEvent.click(within(dialog).getByRole("button", { name: "Turn off" }));
    await flush();
    const toast = screen.getByText("History sync is off").closest(".pz-toast")!;
    expect(toast).toHaveAttribute("data-type", type);
    expect(toast).toHaveTextContent(description);
    expect(switchNamed("History sync")).toHaveAttribute("aria-checked", "false");
  });

  it("another account's history: use this account confirms, then enables", async () => {
    const { fake } = native({ sync: { ...SYNC_ON, state: "otherAccount" } });
    fake.on("history_sync_enable", SYNC_ON);
    await mount();
    fireEvent.click(screen.getByRole("button", { name: "Use this account" }));
    const dialog = screen.getByRole("alertdialog");
    fireEvent.click(within(dialog).getByRole("button", { name: "Use this account" }));
    await flush();
    expect(fake.callsOf("history_sync_enable")).toHaveLength(1);
    expect(screen.queryByText("Paused: this history belongs to another account.")).toBeNull();
  });

  it("a history-sync-status event replaces the shown status", async () => {
    const { fake } = native({ sync: SYNC_OFF_SIGNED_OUT });
    await mount();
    await act(async () => void fake.deliver("history-sync-status", { ...SYNC_ON, pending: 7 }));
    expect(screen.getByTestId("history-sync-lines")).toHaveTextContent("7 waiting to sync");
  });
});

describe("privacy: reset", () => {
  function seedStorage() {
    localStorage.setItem("pelzan.language", "en");
    localStorage.setItem("pelzan.voiceModes", "[\"x\"]");
    localStorage.setItem("pelzan.sidebarCollapsed", "true");
    localStorage.setItem("pelzan.notifiedUpdateVersion", "2.0.0");
  }
  const resetThrough = async () => {
    fireEvent.click(screen.getByRole("button", { name: "Reset" }));
    const dialog = screen.getByRole("alertdialog");
    expect(dialog).toHaveTextContent("Your account, cloud data and downloaded models are kept.");
    fireEvent.click(within(dialog).getByRole("button", { name: "Reset" }));
  };

  it("keeps the language entry and clears the rest before the native reset", async () => {
    const { fake } = native();
    const reset = fake.deferred("pelzan_reset_app");
    seedStorage();
    await mount();
    await resetThrough();
    await flush();
    expect(reset.waiting).toBe(1);
    expect({ ...localStorage }).toEqual({ "pelzan.language": "en" });
    expect(screen.getByRole("button", { name: "Resetting…" })).toBeDisabled();
  });

  it("a failing reset puts the other entries back and shows the failure", async () => {
    const { fake } = native();
    fake.fail("pelzan_reset_app", "RESET_BUSY: files in use");
    seedStorage();
    await mount();
    await resetThrough();
    await flush();
    expect(localStorage.getItem("pelzan.voiceModes")).toBe("[\"x\"]");
    expect(localStorage.getItem("pelzan.sidebarCollapsed")).toBe("true");
    expect(localStorage.getItem("pelzan.notifiedUpdateVersion")).toBe("2.0.0");
    const alert = screen.getByRole("alert");
    expect(alert).toHaveTextContent("Reset failed");
    expect(alert).toHaveTextContent("RESET_BUSY: files in use");
    expect(openDialog()).toBeNull();
  });
});
