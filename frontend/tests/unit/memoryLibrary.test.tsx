import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import { i18n } from "../../src/i18n";
import { ToastProvider } from "../../src/main/components";
import { MemoryLibraryView } from "../../src/main/views";
import { memoryTime } from "../../src/main/views/MemoryLibraryView";
import { FakeNative } from "../support/fakeNative";

type Item = Record<string, unknown>;

const item = (id: string, kind: string, status: string, extra: Item = {}): Item => ({
  id,
  kind,
  text: `text ${id}`,
  note: null,
  status,
  createdAt: 1,
  updatedAt: 1_700_000_000_000,
  aliases: [],
  hits: 0,
  ...extra,
});

async function flush(): Promise<void> {
  await act(async () => {
    for (let i = 0; i < 12; i++) await Promise.resolve();
  });
}

function native(items: Item[]) {
  const state = { items };
  const fake = new FakeNative()
    .install()
    .on("log_from_frontend", null)
    .on("pelzan_memory_list", () => state.items)
    .on("pelzan_memory_update", (args) => ({ id: args.id }))
    .on("pelzan_memory_add", (args) => ({ id: "new", ...args }))
    .on("pelzan_memory_delete", null);
  return { fake, state };
}

async function mount() {
  const view = render(
    <ToastProvider>
      <MemoryLibraryView active />
    </ToastProvider>,
  );
  await flush();
  return view;
}

const tab = (name: RegExp) => screen.getByRole("tab", { name });
const card = (id: string) => document.querySelector(`[data-item="${id}"]`) as HTMLElement;
const actionsOf = (id: string) =>
  [...card(id).querySelectorAll(".pz-memory-card-actions button")].map((b) => b.getAttribute("data-action"));

beforeEach(() => {
  void i18n.changeLanguage("en");
});

describe("memory library", () => {
  it("loads every kind with the search text and counts pending items and non-rejected items per kind", async () => {
    const { fake } = native([
      item("t1", "term", "pending"),
      item("t2", "term", "approved"),
      item("t3", "term", "rejected"),
      item("m1", "memo", "pending"),
    ]);
    await mount();
    expect(fake.callsOf("pelzan_memory_list")[0].args).toEqual({ kind: "all", query: "" });
    expect(tab(/Pending/)).toHaveTextContent("Pending2");
    expect(tab(/Dictionary/)).toHaveTextContent("Dictionary2");
    expect(tab(/Memo/)).toHaveTextContent("Memo1");
    expect(tab(/To-do/)).toHaveTextContent(/^To-do$/);
    // The pending tab shows only pending items and has no add row.
    expect([...document.querySelectorAll("[data-item]")].map((e) => e.getAttribute("data-item"))).toEqual(["t1", "m1"]);
    expect(screen.queryByRole("button", { name: "Add" })).toBeNull();

    fireEvent.change(screen.getByRole("searchbox", { name: "Search memory…" }), { target: { value: "abc" } });
    await flush();
    expect(fake.callsOf("pelzan_memory_list").at(-1)!.args).toEqual({ kind: "all", query: "abc" });
  });

  it("offers the actions by status and shows the meta line", async () => {
    native([
      item("a", "todo", "approved", { sourceApp: "Mail", note: "said it like this" }),
      item("r", "todo", "rejected"),
      item("p", "todo", "pending"),
      item("w", "term", "approved", { note: "heard", aliases: ["wrang", "wrung"], hits: 3 }),
    ]);
    await mount();
    fireEvent.click(tab(/To-do/));
    expect(screen.queryByText("text r")).toBeNull();
    fireEvent.click(screen.getByRole("checkbox", { name: "Show rejected" }));
    expect(actionsOf("a")).toEqual(["edit", "delete"]);
    expect(actionsOf("r")).toEqual(["approve", "edit", "delete"]);
    expect(actionsOf("p")).toEqual(["approve", "reject", "edit", "delete"]);
    expect(within(card("r")).getByText("Rejected")).toHaveAttribute("data-tone", "red");
    expect(within(card("a")).getByText("Mail")).toBeInTheDocument();
    expect(within(card("a")).getByText(memoryTime(1_700_000_000_000))).toBeInTheDocument();
    fireEvent.click(within(card("a")).getByRole("button", { name: "Original" }));
    expect(within(card("a")).getByText("said it like this")).toBeInTheDocument();
    expect(within(card("a")).getByRole("button", { name: "Hide original" })).toBeInTheDocument();

    fireEvent.click(tab(/Dictionary/));
    expect(within(card("w")).getByText("Corrected from: wrang / wrung")).toBeInTheDocument();
    expect(within(card("w")).getByText("Used 3 times")).toBeInTheDocument();
    // A term's note is not offered as the original wording.
    expect(within(card("w")).queryByRole("button", { name: "Original" })).toBeNull();
  });

  it("formats the time as month/day and two-digit hour:minute", () => {
    expect(memoryTime(new Date(2026, 2, 7, 9, 5).getTime())).toBe("3/7 09:05");
    expect(memoryTime(new Date(2026, 11, 16, 23, 40).getTime())).toBe("12/16 23:40");
  });

  it("sends status patches and shows a failed change as an error toast", async () => {
    const { fake } = native([item("p", "idea", "pending")]);
    await mount();
    fireEvent.click(within(card("p")).getByRole("button", { name: "Approve" }));
    await flush();
    expect(fake.callsOf("pelzan_memory_update").map((c) => c.args)).toEqual([{ id: "p", patch: { status: "approved" } }]);
    const loads = fake.callsOf("pelzan_memory_list").length;
    expect(loads).toBe(2);

    fake.fail("pelzan_memory_update", "MEMORY_NOT_FOUND: p");
    fireEvent.click(within(card("p")).getByRole("button", { name: "Reject" }));
    await flush();
    const alert = screen.getByRole("alert");
    expect(alert).toHaveTextContent("Error");
    expect(alert).toHaveTextContent("MEMORY_NOT_FOUND: p");
  });

  it("adds with the tab's kind and the trimmed text, keeping the text when the add fails", async () => {
    const { fake } = native([]);
    await mount();
    expect(screen.getByText("Nothing waiting for review.")).toBeInTheDocument();
    fireEvent.click(tab(/Dictionary/));
    expect(screen.getByText("Nothing here yet.")).toBeInTheDocument();
    const field = screen.getByRole("textbox", { name: "Add a word: a name, company, or term" });
    expect(screen.getByRole("button", { name: "Add" })).toBeDisabled();
    fireEvent.change(field, { target: { value: "  Pelzan  " } });
    fireEvent.keyDown(field, { key: "Enter" });
    await flush();
    expect(fake.callsOf("pelzan_memory_add").map((c) => c.args)).toEqual([{ kind: "term", text: "Pelzan", note: null }]);
    expect(field).toHaveValue("");

    fireEvent.click(tab(/Idea/));
    const note = screen.getByRole("textbox", { name: "Write a note…" });
    fake.fail("pelzan_memory_add", "bad kind idea");
    fireEvent.change(note, { target: { value: "a thought" } });
    fireEvent.click(screen.getByRole("button", { name: "Add" }));
    await flush();
    expect(screen.getByRole("alert")).toHaveTextContent("bad kind idea");
    expect(note).toHaveValue("a thought");
  });

  it.each([
    [{ added: 0, duplicates: 0, invalid: 0, truncated: 0 }, "No new words to import", null],
    [{ added: 3, duplicates: 1, invalid: 1, truncated: 2 }, "Imported 3 words", "Skipped 4 duplicate, invalid, or over-limit words"],
    [{ added: 0, duplicates: 2, invalid: 0, truncated: 0 }, "No new words to import", "Skipped 2 duplicate, invalid, or over-limit words"],
  ])("imports the chosen word list and tells the result (%j)", async (result, title, description) => {
    const { fake } = native([]);
    fake.on("plugin:dialog|open", "/home/u/words.txt").on("pelzan_lexicon_import", result);
    await mount();
    fireEvent.click(tab(/Dictionary/));
    fireEvent.click(screen.getByRole("button", { name: "Import list" }));
    await flush();
    expect(fake.callsOf("plugin:dialog|open")[0].args).toEqual({
      options: { multiple: false, directory: false, filters: [{ name: "Word list", extensions: ["txt", "csv", "yaml", "yml", "dict"] }] },
    });
    expect(fake.callsOf("pelzan_lexicon_import").map((c) => c.args)).toEqual([{ path: "/home/u/words.txt" }]);
    const toast = screen.getByRole("status");
    expect(toast.querySelector(".pz-toast-title")).toHaveTextContent(title);
    const shownDescription = toast.querySelector(".pz-toast-description");
    if (description === null) expect(shownDescription).toBeNull();
    else expect(shownDescription).toHaveTextContent(description);
    expect(screen.getByRole("button", { name: "Import list" })).toBeEnabled();
  });

  it("sends no import when the dialog is cancelled, and shows a refused path as an error", async () => {
    const { fake } = native([]);
    fake.on("plugin:dialog|open", null);
    await mount();
    fireEvent.click(tab(/Dictionary/));
    fireEvent.click(screen.getByRole("button", { name: "Import list" }));
    await flush();
    expect(fake.callsOf("pelzan_lexicon_import")).toHaveLength(0);

    fake.on("plugin:dialog|open", "/etc/shadow").fail("pelzan_lexicon_import", "path was not chosen in a dialog: /etc/shadow");
    fireEvent.click(screen.getByRole("button", { name: "Import list" }));
    await flush();
    expect(screen.getByRole("alert")).toHaveTextContent("path was not chosen in a dialog: /etc/shadow");
  });

  it("edits text and kind, and drops an unsaved edit when the item changes elsewhere", async () => {
    const { fake, state } = native([item("m", "memo", "approved")]);
    await mount();
    fireEvent.click(tab(/Memo/));
    fireEvent.click(within(card("m")).getByRole("button", { name: "Edit" }));
    const area = within(card("m")).getByRole("textbox");
    expect(area).toHaveAttribute("rows", "3");
    fireEvent.change(area, { target: { value: "changed" } });
    fireEvent.click(within(card("m")).getByRole("button", { name: "Cancel" }));
    expect(within(card("m")).getByText("text m")).toBeInTheDocument();

    fireEvent.click(within(card("m")).getByRole("button", { name: "Edit" }));
    fireEvent.change(within(card("m")).getByRole("textbox"), { target: { value: "unsaved words" } });
    state.items = [item("m", "memo", "approved", { text: "from sync", updatedAt: 1_700_000_000_500 })];
    expect(fake.deliver("pelzan-memory-changed", null)).toBe(1);
    await flush();
    expect(within(card("m")).queryByRole("textbox")).toBeNull();
    expect(within(card("m")).getByText("from sync")).toBeInTheDocument();

    fireEvent.click(within(card("m")).getByRole("button", { name: "Edit" }));
    fireEvent.change(within(card("m")).getByRole("textbox"), { target: { value: " kept " } });
    fireEvent.click(within(card("m")).getByRole("button", { name: "Category" }));
    fireEvent.click(screen.getByRole("option", { name: "Idea" }));
    fireEvent.click(within(card("m")).getByRole("button", { name: "Save" }));
    await flush();
    expect(fake.callsOf("pelzan_memory_update").map((c) => c.args)).toEqual([{ id: "m", patch: { text: "kept", kind: "idea" } }]);
  });

  it("keeps the list when a load fails", async () => {
    const { fake } = native([item("p", "todo", "pending")]);
    await mount();
    fake.fail("pelzan_memory_list", "boom");
    fake.deliver("pelzan-memory-changed", null);
    await flush();
    expect(card("p")).not.toBeNull();
  });

  it("asks before deleting, stays busy while deleting and keeps the dialog on failure", async () => {
    const { fake } = native([item("p", "todo", "pending", { text: "buy milk" })]);
    await mount();
    fireEvent.click(within(card("p")).getByRole("button", { name: "Delete" }));
    const dialog = screen.getByRole("alertdialog");
    expect(dialog).toHaveTextContent("Delete this memory?");
    expect(dialog).toHaveTextContent("This item will be permanently removed from your memory library.");
    expect(dialog).toHaveTextContent("buy milk");

    const removal = fake.deferred("pelzan_memory_delete");
    fireEvent.click(within(dialog).getByRole("button", { name: "Delete" }));
    await flush();
    expect(within(dialog).getByRole("button", { name: "Delete" })).toBeDisabled();
    removal.reject("store locked");
    await flush();
    expect(screen.getByRole("alert")).toHaveTextContent("store locked");
    expect(screen.getByRole("alertdialog")).toBeInTheDocument();

    fireEvent.click(within(dialog).getByRole("button", { name: "Delete" }));
    await flush();
    expect(removal.pendingArgs).toEqual([{ id: "p" }]);
    removal.resolve(null);
    await flush();
    expect(screen.getByRole("alertdialog")).toHaveAttribute("data-state", "closed");
  });

  it("shows the built-in dialog texts in Chinese", async () => {
    await act(async () => void (await i18n.changeLanguage("zh")));
    native([item("p", "todo", "pending")]);
    await mount();
    fireEvent.click(within(card("p")).getByRole("button", { name: "删除" }));
    expect(screen.getByRole("alertdialog")).toHaveTextContent("删除这条记忆？");
    expect(screen.getByRole("alertdialog")).toHaveTextContent("删除后无法恢复，将从本机记忆库中永久移除。");
  });
});
