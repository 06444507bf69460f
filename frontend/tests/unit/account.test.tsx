import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { i18n } from "../../src/i18n";
import { ToastProvider } from "../../src/main/components";
import { AccountView } from "../../src/main/views";
import { InvitationCard } from "../../src/main/views/InvitationCard";
import { SignInForm } from "../../src/main/views/SignInForm";
import { FakeNative } from "../support/fakeNative";
import { advance, useFakeClock } from "./timers";

async function flush(): Promise<void> {
  await act(async () => {
    for (let i = 0; i < 30; i++) await Promise.resolve();
  });
}

function native() {
  return new FakeNative().install().on("log_from_frontend", null).on("plugin:opener|open_url", null);
}

const button = (name: string) => screen.getByRole("button", { name });
const field = (label: string) => screen.getByLabelText(label) as HTMLInputElement;

beforeEach(async () => {
  await act(async () => void (await i18n.changeLanguage("en")));
});
afterEach(() => {
  vi.unstubAllEnvs();
});

describe("sign-in form, browser-only", () => {
  it("asks for the sign-in address once for every press; a failed request is asked again", async () => {
    const fake = native();
    const address = fake.deferred("pelzan_desktop_login_url");
    render(<SignInForm browserOnly onSignedIn={() => {}} />);
    await flush();
    fireEvent.click(button("Sign in via browser"));
    fireEvent.click(button("Sign in via browser"));
    await flush();
    expect(address.waiting).toBe(1);
    await act(async () => address.reject("CLOUD_UNREACHABLE"));
    await flush();
    expect(screen.getByRole("alert")).toHaveTextContent("CLOUD_UNREACHABLE");
    expect(fake.callsOf("plugin:opener|open_url")).toEqual([]);

    fireEvent.click(button("Sign in via browser"));
    await flush();
    expect(fake.callsOf("pelzan_desktop_login_url")).toHaveLength(2);
    await act(async () => address.resolve("https://id.example/desktop"));
    await flush();
    fireEvent.click(button("Sign in via browser"));
    await flush();
    expect(fake.callsOf("pelzan_desktop_login_url")).toHaveLength(2);
    expect(fake.callsOf("plugin:opener|open_url").map((c) => c.args.url)).toEqual(["https://id.example/desktop", "https://id.example/desktop"]);
  });

  it("an auth error ends processing and shows its text; a signed-in change calls back once with the status", async () => {
    const fake = native().on("pelzan_auth_status", { loggedIn: false });
    const processing: boolean[] = [];
    const signedIn: unknown[] = [];
    render(<SignInForm browserOnly onSignedIn={(s) => signedIn.push(s)} onProcessingChange={(p) => processing.push(p)} />);
    await flush();
    fake.deliver("pelzan-auth-processing", null);
    fake.deliver("pelzan-auth-error", "登录链接已过期");
    await flush();
    expect(processing).toEqual([true, false]);
    expect(screen.getByRole("alert")).toHaveTextContent("登录链接已过期");

    fake.deliver("pelzan-auth-changed", null);
    await flush();
    expect(processing).toEqual([true, false, false]);
    expect(signedIn).toEqual([]);
    fake.on("pelzan_auth_status", { loggedIn: true, email: "ada@example.com" });
    fake.deliver("pelzan-auth-changed", null);
    await flush();
    expect(signedIn).toEqual([{ loggedIn: true, email: "ada@example.com" }]);
  });

  it("releases its subscriptions on unmount, also those that complete afterwards", async () => {
    const fake = native();
    const view = render(<SignInForm browserOnly onSignedIn={() => {}} />);
    view.unmount();
    await flush();
    expect(fake.subscriptions.size).toBe(0);
  });
});

describe("sign-in form, full", () => {
  async function toCodeStage(fake: FakeNative) {
    render(<SignInForm onSignedIn={() => {}} />);
    await flush();
    expect(button("Send code")).toBeDisabled();
    fireEvent.change(field("Email"), { target: { value: "ada@example.com" } });
    fireEvent.keyDown(field("Email"), { key: "Enter" });
    await flush();
    expect(fake.callsOf("pelzan_auth_start").map((c) => c.args)).toEqual([{ email: "ada@example.com" }]);
    return field("Code sent to ada@example.com");
  }

  it("keeps only six digits of a typed code and signs in only with six", async () => {
    const fake = native().on("pelzan_auth_start", {}).on("pelzan_auth_verify", { loggedIn: true });
    const code = await toCodeStage(fake);
    fireEvent.change(code, { target: { value: "12ab345678" } });
    expect(code.value).toBe("123456");
    fireEvent.change(code, { target: { value: "12345" } });
    fireEvent.keyDown(code, { key: "Enter" });
    await flush();
    expect(button("Sign in")).toBeDisabled();
    expect(fake.callsOf("pelzan_auth_verify")).toEqual([]);
    fireEvent.change(code, { target: { value: "123456" } });
    fireEvent.keyDown(code, { key: "Enter" });
    await flush();
    expect(fake.callsOf("pelzan_auth_verify").map((c) => c.args)).toEqual([{ email: "ada@example.com", code: "123456" }]);
    // Success returns to the e-mail stage.
    expect(field("Email")).toBeInTheDocument();
  });

  it("an e-mail without @ sends nothing; a failure shows the native text", async () => {
    const fake = native().fail("pelzan_auth_start", "邮箱格式不对");
    render(<SignInForm onSignedIn={() => {}} />);
    await flush();
    fireEvent.change(field("Email"), { target: { value: "ada.example.com" } });
    fireEvent.keyDown(field("Email"), { key: "Enter" });
    await flush();
    expect(fake.callsOf("pelzan_auth_start")).toEqual([]);
    fireEvent.change(field("Email"), { target: { value: "ada@" } });
    fireEvent.click(button("Send code"));
    await flush();
    expect(screen.getByRole("alert")).toHaveTextContent("邮箱格式不对");
    expect(field("Email")).toBeInTheDocument();
  });

  it.each([
    [{ ok: true, devCode: "481516" }, "481516"],
    [{ ok: true, devCode: 481516 }, "481516"],
    [{ ok: true }, ""],
  ])("the start answer %j puts its devCode in the code field, in any build", async (answer, shown) => {
    vi.stubEnv("DEV", false);
    const fake = native().on("pelzan_auth_start", answer);
    const code = await toCodeStage(fake);
    expect(code.value).toBe(shown);
    expect(JSON.stringify(fake.callsOf("log_from_frontend"))).not.toContain("481516");
  });
});

describe("invitation card", () => {
  it("reloads with the other language flag and ignores an earlier answer that arrives last", async () => {
    const fake = native();
    const invite = fake.deferred("pelzan_invite_link");
    const loaded: unknown[] = [];
    render(<InvitationCard onLoaded={(a) => loaded.push(a)} />);
    await flush();
    expect(screen.getByText("Loading your invite code…")).toBeInTheDocument();
    await act(async () => void (await i18n.changeLanguage("zh")));
    await flush();
    expect(invite.pendingArgs).toEqual([{ english: true }, { english: false }]);
    // The answers come in order, so the first (English) arrives first but is stale; then the second.
    await act(async () => invite.resolve({ code: "EN1", url: "https://example.com/en?c=EN1" }));
    await flush();
    expect(screen.getByText("正在读取你的邀请码…")).toBeInTheDocument();
    await act(async () => invite.resolve({ code: "ZH2", url: "https://example.com/zh?c=ZH2" }));
    await flush();
    expect(screen.getByText("ZH2")).toBeInTheDocument();
    expect(loaded).toEqual([{ code: "ZH2", url: "https://example.com/zh?c=ZH2" }]);
  });

  it("a failure shows the unavailable text, never the error, and Retry loads again", async () => {
    const fake = native().fail("pelzan_invite_link", "没有收到邀请码");
    render(<InvitationCard variant="onboarding" />);
    await flush();
    expect(screen.getByText("Your invite link is temporarily unavailable.")).toBeInTheDocument();
    expect(screen.queryByText("没有收到邀请码")).toBeNull();
    fake.on("pelzan_invite_link", { code: "K7Q2", url: "https://example.com/i/K7Q2" });
    fireEvent.click(button("Retry"));
    await flush();
    expect(screen.getByText("K7Q2")).toBeInTheDocument();
    expect(screen.getByRole("textbox", { name: "Invite link" })).toHaveValue("https://example.com/i/K7Q2");
    expect(button("Copy invite link")).toHaveClass("pz-ob-btn");
  });
});

describe("account view", () => {
  interface Options {
    status?: Record<string, unknown>;
    me?: Record<string, unknown>;
    settings?: Record<string, unknown>;
  }
  function accountNative(options: Options = {}) {
    const fake = native()
      .on("pelzan_auth_status", options.status ?? { loggedIn: false })
      .on("pelzan_me", options.me ?? { loggedIn: true, email: "ada@example.com", me: { user: { email: "ada@example.com" } } })
      .on("pelzan_get_settings", { ...(options.settings ?? {}) })
      .on("pelzan_set_settings", (args) => args.settings)
      .on("pelzan_logout", null)
      .on("pelzan_invite_link", { code: "K7Q2", url: "https://example.com/i/K7Q2" });
    return fake;
  }
  async function mount() {
    const statuses: unknown[] = [];
    render(
      <ToastProvider>
        <AccountView active onStatus={(s) => statuses.push(s)} onOpenSettings={() => {}} />
      </ToastProvider>,
    );
    await flush();
    return statuses;
  }

  it("shows only the title until the first status; a sign-in finished in the browser swaps the form for the card", async () => {
    const fake = accountNative();
    const status = fake.deferred("pelzan_auth_status");
    const statuses = await mount();
    expect(screen.getByRole("heading", { name: "Account" })).toBeInTheDocument();
    expect(screen.queryByLabelText("Email")).toBeNull();
    await act(async () => status.resolve({ loggedIn: false }));
    await flush();
    expect(field("Email")).toBeInTheDocument();

    fake.on("pelzan_auth_status", { loggedIn: true, email: "" });
    fake.deliver("pelzan-auth-changed", null);
    await flush();
    expect(screen.queryByLabelText("Email")).toBeNull();
    expect(screen.getByText("Signed in as")).toBeInTheDocument();
    // The status has no e-mail: the account record's is shown.
    expect(screen.getByText("ada@example.com")).toBeInTheDocument();
    expect(statuses.at(-1)).toEqual({ loggedIn: true, email: "ada@example.com", me: { user: { email: "ada@example.com" } } });
    // The form reports the sign-in too.
    expect(screen.getByText("Signed in")).toBeInTheDocument();
  });

  it("a failing save of the sync switch turns it back off and shows the reason", async () => {
    const fake = accountNative({ status: { loggedIn: true }, me: { loggedIn: true, email: "ada@example.com" } });
    await mount();
    const sync = screen.getByRole("switch", { name: "Memory sync" });
    expect(sync).toHaveAttribute("aria-checked", "false");
    const save = fake.deferred("pelzan_set_settings");
    fireEvent.click(sync);
    await flush();
    expect(sync).toHaveAttribute("aria-checked", "true");
    expect(button("Sync now")).toBeInTheDocument();
    await act(async () => save.reject("SETTINGS_IO: read-only"));
    await flush();
    expect(sync).toHaveAttribute("aria-checked", "false");
    expect(screen.getByRole("alert")).toHaveTextContent("SETTINGS_IO: read-only");
  });

  it.each([
    [{ pushed: 3, pulled: 1, skippedReason: "Nothing to sync while offline" }, "Nothing to sync while offline", "info"],
    [{ pushed: 3, pulled: 1 }, "Synced: 3 up, 1 down", "success"],
  ])("Sync now toasts the answer (%o)", async (answer, title, type) => {
    const fake = accountNative({ status: { loggedIn: true }, settings: { memorySyncEnabled: true } }).on("pelzan_sync_now", answer);
    await mount();
    fireEvent.click(button("Sync now"));
    await flush();
    expect(fake.callsOf("pelzan_sync_now")).toHaveLength(1);
    const toast = screen.getByText(title).closest(".pz-toast");
    expect(toast).toHaveAttribute("data-type", type);
    expect(screen.queryByText("Synced: 3 up, 1 down") !== null).toBe(type === "success");
  });

  it("signed in, fetches again every minute while visible; not while hidden, not signed out", async () => {
    useFakeClock();
    const fake = accountNative({ status: { loggedIn: true } });
    await mount();
    expect(fake.callsOf("pelzan_auth_status")).toHaveLength(1);
    advance(60_000);
    await flush();
    advance(60_000);
    await flush();
    expect(fake.callsOf("pelzan_auth_status")).toHaveLength(3);
    expect(fake.callsOf("pelzan_me")).toHaveLength(3);

    const visibility = vi.spyOn(document, "visibilityState", "get").mockReturnValue("hidden");
    advance(60_000);
    await flush();
    expect(fake.callsOf("pelzan_auth_status")).toHaveLength(3);
    visibility.mockReturnValue("visible");

    fake.on("pelzan_auth_status", { loggedIn: false });
    fireEvent.click(button("Sign out"));
    await flush();
    expect(fake.callsOf("pelzan_logout")).toHaveLength(1);
    expect(field("Email")).toBeInTheDocument();
    const after = fake.callsOf("pelzan_auth_status").length;
    advance(180_000);
    fireEvent.focus(window);
    await flush();
    expect(fake.callsOf("pelzan_auth_status")).toHaveLength(after);
  });

  it("the invitation section loads its link each time it opens", async () => {
    useFakeClock();
    const fake = accountNative({ status: { loggedIn: true } });
    await mount();
    const toggle = button("Invite friends");
    fireEvent.click(toggle);
    await flush();
    expect(screen.getByText("K7Q2")).toBeInTheDocument();
    fireEvent.click(toggle);
    advance(240);
    expect(screen.queryByText("K7Q2")).toBeNull();
    fireEvent.click(toggle);
    await flush();
    expect(fake.callsOf("pelzan_invite_link")).toHaveLength(2);
  });
});
