import { act, fireEvent, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { i18n } from "../../src/i18n";
import { ToastProvider } from "../../src/main/components";
import type { LoadedConfig } from "../../src/main/services/config";
import { buildProfileRequest, emptyGraph, type ContextGraph } from "../../src/main/services/profile";
import { ASSISTANT_LINKS, ProfileImportDialog, type ProfileImported } from "../../src/main/views/ProfileImportDialog";
import { FakeNative } from "../support/fakeNative";

const NOW = Date.UTC(2026, 2, 5, 9, 14, 0);
const clock = { now: () => NOW, random: () => 0.5 };

const PROFILE = [
  "[PELZAN-PROFILE]",
  "Background: Runs the payments team",
  "Style:",
  "- b",
  "- c",
  "People:",
  "- Alice | PM | Fix: Alis",
  "Terms:",
  "- OKR",
  "[/PELZAN-PROFILE]",
].join("\n");

const CONFIG = {
  models: [],
  scenes: [],
  userDictionary: { enabled: true, entries: [{ word: "Acme", aliases: ["akme"] }], threshold: 0.2, rawText: "Acme (akme)" },
} as unknown as LoadedConfig;

async function flush(): Promise<void> {
  await act(async () => {
    for (let i = 0; i < 30; i++) await Promise.resolve();
  });
}

function native() {
  const fake = new FakeNative().install();
  fake
    .on("log_from_frontend", null)
    .on("pelzan_context_save", (args) => args.graph)
    .on("save_user_dictionary", null)
    .on("pelzan_get_settings", { personalStyleRules: ["a", "b"], personalBackground: "old", other: 1 })
    .on("pelzan_set_settings", (args) => args.settings)
    .on("plugin:opener|open_url", null);
  return fake;
}

function mount(options: { clip?: string | Error; graph?: ContextGraph } = {}) {
  const clipboard = {
    value: options.clip,
    readText: vi.fn(async () => {
      if (clipboard.value instanceof Error) throw clipboard.value;
      return clipboard.value ?? "";
    }),
    writeText: vi.fn(async (text: string) => void (clipboard.value = text)),
  };
  const imported: ProfileImported[] = [];
  const saved: ContextGraph[] = [];
  const onClose = vi.fn();
  const ui = (open: boolean) => (
    <ToastProvider>
      <ProfileImportDialog
        open={open}
        onClose={onClose}
        config={CONFIG}
        contextGraph={options.graph ?? emptyGraph()}
        onImported={(r) => void imported.push(r)}
        onGraphSaved={(g) => void saved.push(g)}
        clock={clock}
        clipboard={clipboard}
      />
    </ToastProvider>
  );
  const view = render(ui(true));
  return { view, clipboard, imported, saved, onClose, reopen: (open: boolean) => view.rerender(ui(open)) };
}

const paste = (text: string) => fireEvent.change(screen.getByPlaceholderText("Paste the answer here…"), { target: { value: text } });
const confirm = () => fireEvent.click(screen.getByRole("button", { name: "Import into Memory" }));

beforeEach(async () => {
  await act(async () => void (await i18n.changeLanguage("en")));
});

describe("profile import dialog", () => {
  it("imports everything chosen: graph, dictionary union, style union and background", async () => {
    const fake = native();
    const { imported, onClose } = mount();
    await flush();
    paste(PROFILE);
    expect(screen.getByText("1 people and teams")).toBeInTheDocument();
    expect(screen.getByText("2 terms")).toBeInTheDocument();
    expect(screen.getByText("Background found")).toBeInTheDocument();
    confirm();
    await flush();
    const graph = fake.callsOf("pelzan_context_save")[0].args.graph as ContextGraph;
    expect(graph.entities.map((e) => e.id)).toEqual(["p_alice"]);
    expect(fake.callsOf("save_user_dictionary")[0].args.dictionary).toEqual({
      enabled: true,
      entries: [{ word: "Acme", aliases: ["akme"] }, { word: "Alice", aliases: ["Alis"] }, { word: "OKR" }],
      threshold: 0.2,
      rawText: "Acme (akme)\nAlice (Alis)\nOKR",
    });
    expect(fake.callsOf("pelzan_set_settings")[0].args.settings).toEqual({
      personalStyleRules: ["a", "b", "c"],
      personalBackground: "Runs the payments team",
      other: 1,
    });
    expect(imported).toHaveLength(1);
    expect(imported[0].styleRules).toEqual(["a", "b", "c"]);
    expect((imported[0].nextConfig.userDictionary as { entries: unknown[] }).entries).toHaveLength(3);
    expect(screen.getByText("Memory and dictionary updated")).toBeInTheDocument();
    expect(onClose).toHaveBeenCalled();
    expect(screen.getByPlaceholderText("Paste the answer here…")).toHaveValue("");
  });

  it("with terms and background unticked the dictionary is not saved and the stored background stays", async () => {
    const fake = native();
    mount();
    await flush();
    paste(PROFILE);
    fireEvent.click(screen.getByLabelText("2 terms"));
    fireEvent.click(screen.getByLabelText("Background found"));
    confirm();
    await flush();
    expect(fake.commandNames()).not.toContain("save_user_dictionary");
    expect(fake.callsOf("pelzan_set_settings")[0].args.settings).toMatchObject({ personalBackground: "old" });
  });

  it("a dictionary save failing after the graph save keeps the graph and the open dialog", async () => {
    const fake = native();
    fake.fail("save_user_dictionary", "DICT_IO: disk full");
    const { imported, saved, onClose } = mount();
    await flush();
    paste(PROFILE);
    confirm();
    await flush();
    expect(fake.callsOf("pelzan_context_save")).toHaveLength(1);
    expect(saved[0].entities.map((e) => e.name)).toEqual(["Alice"]);
    expect(fake.commandNames()).not.toContain("pelzan_set_settings");
    expect(imported).toHaveLength(0);
    expect(onClose).not.toHaveBeenCalled();
    expect(screen.getByRole("alert")).toHaveTextContent("DICT_IO: disk full");
    expect(screen.getByPlaceholderText("Paste the answer here…")).toHaveValue(PROFILE);
    expect(screen.getByRole("button", { name: "Import into Memory" })).toBeEnabled();
  });

  it("text with nothing usable says so and cannot be imported", async () => {
    native();
    mount();
    await flush();
    paste(buildProfileRequest("en"));
    expect(screen.getByText("Nothing usable found in this text yet.")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Import into Memory" })).toBeDisabled();
  });

  it("offers a profile on the clipboard on opening and on focus, but not the unfilled Chinese request", async () => {
    native();
    const { clipboard } = mount({ clip: buildProfileRequest("zh") });
    await flush();
    expect(clipboard.readText).toHaveBeenCalled();
    expect(screen.queryByText("Profile detected in clipboard · Fill")).toBeNull();

    clipboard.value = PROFILE;
    await act(async () => void window.dispatchEvent(new Event("focus")));
    await flush();
    fireEvent.click(screen.getByText("Profile detected in clipboard · Fill"));
    expect(screen.getByPlaceholderText("Paste the answer here…")).toHaveValue(PROFILE);
    await flush();
    // The same text as the pasted one is not offered again.
    expect(screen.queryByText("Profile detected in clipboard · Fill")).toBeNull();
  });

  it("a refused clipboard read is ignored and the paste field still works", async () => {
    native();
    mount({ clip: new Error("NotAllowedError") });
    await flush();
    paste(PROFILE);
    expect(screen.getByText("1 people and teams")).toBeInTheDocument();
  });

  it("keeps the pasted text and the choices across closing and reopening", async () => {
    native();
    const { reopen } = mount();
    await flush();
    paste(PROFILE);
    fireEvent.click(screen.getByLabelText("2 terms"));
    reopen(false);
    await flush();
    reopen(true);
    await flush();
    expect(screen.getByPlaceholderText("Paste the answer here…")).toHaveValue(PROFILE);
    expect(screen.getByLabelText("2 terms")).not.toBeChecked();
  });

  it("copies the request of the interface language and opens the assistants in the system browser", async () => {
    const fake = native();
    const { clipboard } = mount();
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "Copy prompt" }));
    await flush();
    expect(clipboard.writeText).toHaveBeenCalledWith(buildProfileRequest("en"));
    expect(screen.getByRole("button", { name: "Copied" })).toBeInTheDocument();
    for (const link of ASSISTANT_LINKS) fireEvent.click(screen.getByRole("button", { name: link.name }));
    await flush();
    expect(fake.callsOf("plugin:opener|open_url").map((c) => c.args.url)).toEqual(ASSISTANT_LINKS.map((l) => l.url));
    expect(new Set(ASSISTANT_LINKS.map((l) => new URL(l.url).protocol))).toEqual(new Set(["https:"]));
  });
});
