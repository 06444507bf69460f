import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import { i18n } from "../../src/i18n";
import { ToastProvider } from "../../src/main/components";
import { ConnectorsView } from "../../src/main/views";
import { FakeNative } from "../support/fakeNative";
import CATALOGUE from "../fixtures/connectors.json";

async function flush(): Promise<void> {
  await act(async () => {
    for (let i = 0; i < 30; i++) await Promise.resolve();
  });
}

type Status = (typeof CATALOGUE.connectors)[number];
const byId = (id: string) => CATALOGUE.connectors.find((c) => c.id === id)! as Status & Record<string, unknown>;
const withStatus = (id: string, patch: Record<string, unknown>) => ({ ...byId(id), ...patch });

function native() {
  return new FakeNative().install().on("log_from_frontend", null).on("pelzan_connectors_list", CATALOGUE).on("plugin:opener|open_url", null);
}

async function mount() {
  render(
    <ToastProvider>
      <ConnectorsView embedded />
    </ToastProvider>,
  );
  await flush();
}

const card = (name: string) => screen.getByRole("article", { name });
const cardNames = () => screen.queryAllByRole("article").map((a) => a.getAttribute("aria-label"));
const search = (text: string) => fireEvent.change(screen.getByRole("searchbox"), { target: { value: text } });

beforeEach(async () => {
  await act(async () => void (await i18n.changeLanguage("en")));
});

describe("connectors: list, filters and groups", () => {
  it("shows the summary, the sections in category order, and the coming-soon group closed", async () => {
    native();
    await mount();
    expect(screen.getByText("2 connected · 8 available in this version")).toBeInTheDocument();
    expect(screen.getAllByRole("heading", { level: 2 }).map((h) => h.textContent)).toEqual(["Calendar", "Chat", "Knowledge", "Tasks", "Dev"]);
    expect(screen.getByRole("button", { name: "Coming soon (7)" })).toHaveAttribute("aria-expanded", "false");
    expect(cardNames()).not.toContain("Gmail");
    expect(screen.getByText(/stored in a restricted file in the app data folder/)).toBeInTheDocument();
  });

  it("a Chinese search by category label lists the four calendar connectors, opening the group while typed", async () => {
    native();
    await act(async () => void (await i18n.changeLanguage("zh")));
    await mount();
    search("日程");
    await flush();
    expect(cardNames()).toEqual(["Apple Calendar (iCloud)", "CalDAV", "Google Calendar", "Outlook Calendar"]);
    search("");
    await flush();
    expect(cardNames()).not.toContain("Google Calendar");
    search("没有这种应用");
    await flush();
    expect(screen.getByText("没有匹配的应用。")).toBeInTheDocument();
  });

  it("the Connected filter shows only connected entries and no coming-soon group, even with matches", async () => {
    native();
    await mount();
    fireEvent.click(screen.getByRole("button", { name: "Status" }));
    fireEvent.click(screen.getByRole("option", { name: "Connected" }));
    search("i");
    await flush();
    expect(cardNames()).toEqual(["Linear", "GitHub"]);
    expect(screen.queryByRole("button", { name: /Coming soon/ })).toBeNull();
  });

  it("shows the connection's details: route, account, items, tools; a failed read in amber", async () => {
    native().on("pelzan_connectors_list", { ...CATALOGUE, connectors: [withStatus("linear", { lastError: "401 Unauthorized" })] });
    await mount();
    const linear = within(card("Linear"));
    expect(linear.getByText("Connected · sync failed")).toBeInTheDocument();
    expect(linear.getByText(/^MCP sign-in · ada@example.com · 12 items · synced /)).toBeInTheDocument();
    expect(linear.getByText("Tools read: list_issues, list_teams")).toBeInTheDocument();
    expect(linear.getByText("401 Unauthorized")).toHaveClass("pz-conn-error");
  });
});

describe("connectors: the credentials form", () => {
  it("gitlab starts with the public address marked optional; Connect waits for the token", async () => {
    native();
    await mount();
    fireEvent.click(within(card("GitLab")).getByRole("button", { name: "Connect" }));
    const gitlab = within(card("GitLab"));
    expect(gitlab.getByLabelText(/GitLab URL/)).toHaveValue("https://gitlab.com");
    expect(gitlab.getByText("· optional")).toBeInTheDocument();
    expect(gitlab.getByText(/read_api scope/)).toBeInTheDocument();
    const connect = gitlab.getByRole("button", { name: "Connect" });
    expect(connect).toBeDisabled();
    fireEvent.change(gitlab.getByLabelText("Access token / API key"), { target: { value: "   " } });
    expect(connect).toBeDisabled();
    fireEvent.change(gitlab.getByLabelText("Access token / API key"), { target: { value: "glpat-1" } });
    expect(connect).toBeEnabled();
    expect(gitlab.getByLabelText("Access token / API key")).toHaveAttribute("type", "password");
    expect(gitlab.getByLabelText("Access token / API key")).toHaveAttribute("spellcheck", "false");
    fireEvent.click(gitlab.getByRole("button", { name: "Show secret" }));
    expect(gitlab.getByLabelText("Access token / API key")).toHaveAttribute("type", "text");
  });

  it("a connected connector's form never shows its secret; its settings come back", async () => {
    native().on("pelzan_connectors_list", {
      ...CATALOGUE,
      connectors: [withStatus("gitlab", { connected: true, account: "ada", config: { baseUrl: "https://git.example.com" } })],
    });
    await mount();
    fireEvent.click(within(card("GitLab")).getByRole("button", { name: "Connect" }));
    expect(within(card("GitLab")).getByLabelText(/GitLab URL/)).toHaveValue("https://git.example.com");
    expect(within(card("GitLab")).getByLabelText("Access token / API key")).toHaveValue("");
  });

  it("sends the settings and the secrets apart; no secret reaches a log line or local storage; a failure stays in the form", async () => {
    const fake = native();
    const connect = fake.deferred("pelzan_connector_connect");
    await mount();
    fireEvent.click(within(card("Apple Calendar (iCloud)")).getByRole("button", { name: "Connect" }));
    const form = within(card("Apple Calendar (iCloud)"));
    fireEvent.change(form.getByLabelText("Username"), { target: { value: "ada@icloud.com" } });
    fireEvent.change(form.getByLabelText("Password (app-specific)"), { target: { value: "abcd-efgh-ijkl-mnop" } });
    fireEvent.submit(form.getByRole("button", { name: "Connect" }).closest("form")!);
    await flush();
    expect(form.getByRole("button", { name: "Verifying…" })).toBeDisabled();
    expect(connect.pendingArgs).toEqual([
      {
        id: "appleCalendar",
        config: { serverUrl: "https://caldav.icloud.com", username: "ada@icloud.com" },
        secrets: { password: "abcd-efgh-ijkl-mnop" },
      },
    ]);
    await act(async () => connect.reject("CalDAV: 401 Unauthorized"));
    await flush();
    expect(form.getByRole("alert")).toHaveTextContent("CalDAV: 401 Unauthorized");
    expect(form.getByLabelText("Password (app-specific)")).toHaveValue("abcd-efgh-ijkl-mnop");

    fireEvent.submit(form.getByRole("button", { name: "Connect" }).closest("form")!);
    await flush();
    await act(async () => connect.resolve(withStatus("appleCalendar", { connected: true, itemCount: 7, account: "ada@icloud.com" })));
    await flush();
    expect(screen.getByText("Connected Apple Calendar (iCloud), read 7 items")).toBeInTheDocument();
    expect(within(card("Apple Calendar (iCloud)")).queryByLabelText("Password (app-specific)")).toBeNull();
    expect(within(card("Apple Calendar (iCloud)")).getByText("Connected")).toBeInTheDocument();
    expect(JSON.stringify(fake.callsOf("log_from_frontend"))).not.toContain("abcd-efgh");
    expect(JSON.stringify({ ...localStorage })).not.toContain("abcd-efgh");
  });

  it("the folder field takes the folder picked in the dialog", async () => {
    const fake = native().on("plugin:dialog|open", "/home/ada/Vault");
    await mount();
    fireEvent.click(within(card("Obsidian")).getByRole("button", { name: "Connect" }));
    fireEvent.click(within(card("Obsidian")).getByRole("button", { name: "Choose folder" }));
    await flush();
    expect(fake.callsOf("plugin:dialog|open")[0].args).toEqual({ options: { directory: true, multiple: false } });
    expect(within(card("Obsidian")).getByLabelText("Vault folder")).toHaveValue("/home/ada/Vault");
    expect(within(card("Obsidian")).getByRole("button", { name: "Connect" })).toBeEnabled();
  });
});

describe("connectors: sign-in, refresh and disconnect", () => {
  it("a hosted sign-in beside a form: Sign in is primary, Use credentials secondary", async () => {
    native();
    await mount();
    const notion = within(card("Notion"));
    expect(notion.getByRole("button", { name: "Sign in" })).toHaveClass("pz-btn-primary");
    expect(notion.getByRole("button", { name: "Use credentials" })).toHaveClass("pz-btn-secondary");
  });

  it("Cancel sign-in sends the cancel at once; the failed connect shows its text", async () => {
    const fake = native().on("pelzan_connector_mcp_cancel", null);
    const signIn = fake.deferred("pelzan_connector_mcp_connect");
    await mount();
    fireEvent.click(within(card("Slack")).getByRole("button", { name: "Sign in" }));
    await flush();
    expect(within(card("Slack")).getByText(/Finish signing in in your browser…/)).toBeInTheDocument();
    expect(within(card("Slack")).getByRole("button", { name: "Sign in" })).toBeDisabled();
    fireEvent.click(within(card("Slack")).getByRole("button", { name: "Cancel sign-in" }));
    await flush();
    expect(fake.callsOf("pelzan_connector_mcp_cancel").map((c) => c.args)).toEqual([{ id: "slack" }]);
    await act(async () => signIn.reject("MCP_LOGIN_CANCELLED"));
    await flush();
    const toast = screen.getByText("Slack sign-in not completed").closest(".pz-toast")!;
    expect(toast).toHaveTextContent("MCP_LOGIN_CANCELLED");
    expect(within(card("Slack")).queryByText(/Finish signing in/)).toBeNull();
  });

  it("a failed refresh toasts, reloads the whole list and shows the read error on the card", async () => {
    const fake = native().fail("pelzan_connector_refresh", "GitHub: 401 Bad credentials");
    await mount();
    fake.on("pelzan_connectors_list", { ...CATALOGUE, connectors: CATALOGUE.connectors.map((c) => (c.id === "github" ? { ...c, lastError: "GitHub: 401 Bad credentials" } : c)) });
    fireEvent.click(screen.getByRole("button", { name: "GitHub: Sync now" }));
    await flush();
    expect(screen.getByText("Sync failed").closest(".pz-toast")).toHaveTextContent("GitHub: 401 Bad credentials");
    expect(fake.callsOf("pelzan_connectors_list")).toHaveLength(2);
    expect(within(card("GitHub")).getByText("Connected · sync failed")).toBeInTheDocument();
  });

  it("disconnect asks first, then applies the answer with its toast", async () => {
    const fake = native().on("pelzan_connector_disconnect", withStatus("github", { connected: false, account: "", itemCount: 0 }));
    await mount();
    fireEvent.click(within(card("GitHub")).getByRole("button", { name: "Disconnect" }));
    const dialog = screen.getByRole("alertdialog", { name: "Disconnect GitHub?" });
    expect(dialog).toHaveTextContent("Removes saved credentials and cached items on this device.");
    fireEvent.click(within(dialog).getByRole("button", { name: "Disconnect" }));
    await flush();
    expect(fake.callsOf("pelzan_connector_disconnect").map((c) => c.args)).toEqual([{ id: "github" }]);
    expect(screen.getByText("Disconnected GitHub; its credentials and cached data were deleted")).toBeInTheDocument();
    expect(within(card("GitHub")).getByText("Can connect")).toBeInTheDocument();
  });

  it("a list that cannot be loaded shows its text and nothing else", async () => {
    native().fail("pelzan_connectors_list", "pelzan_connectors_list: not available in this build");
    await mount();
    expect(screen.getByRole("alert")).toHaveTextContent("pelzan_connectors_list: not available in this build");
    expect(screen.queryByRole("searchbox")).toBeNull();
  });
});
