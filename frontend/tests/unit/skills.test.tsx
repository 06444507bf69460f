import { act, fireEvent, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { i18n } from "../../src/i18n";
import { dispatchSettingsUpdated, SETTINGS_UPDATED_EVENT } from "../../src/main/components";
import { SkillsView } from "../../src/main/views";
import { FakeNative } from "../support/fakeNative";

async function flush(): Promise<void> {
  await act(async () => {
    for (let i = 0; i < 10; i++) await Promise.resolve();
  });
}

function native(settings: Record<string, unknown>) {
  let stored = { ...settings };
  return new FakeNative()
    .install()
    .on("log_from_frontend", null)
    .on("pelzan_get_settings", () => stored)
    .on("pelzan_set_settings", (args) => {
      stored = args.settings as Record<string, unknown>;
      return stored;
    });
}

const switchOf = (name: string) => screen.getByRole("switch", { name });
const states = () => screen.getAllByRole("switch").map((s) => s.getAttribute("aria-checked"));

beforeEach(() => {
  void i18n.changeLanguage("en");
});

describe("skills page", () => {
  it("shows the four cards in order with placeholders until the preferences are read", async () => {
    const fake = new FakeNative().install().on("log_from_frontend", null);
    const read = fake.deferred("pelzan_get_settings");
    const { container } = render(<SkillsView />);
    expect([...container.querySelectorAll("[data-skill]")].map((c) => c.getAttribute("data-skill"))).toEqual([
      "vibe_coding",
      "project_sync",
      "work_report",
      "memo_todo",
    ]);
    expect([...container.querySelectorAll(".pz-skill-icon")].map((c) => c.getAttribute("data-tone"))).toEqual([
      "blue",
      "emerald",
      "indigo",
      "violet",
    ]);
    expect(screen.getByText("Vibe Coding")).toBeInTheDocument();
    expect(screen.getByText("AI & Coding")).toBeInTheDocument();
    expect(screen.queryAllByRole("switch")).toHaveLength(0);
    expect(container.querySelectorAll(".pz-loading-pill")).toHaveLength(4);
    await flush();
    read.resolve({ enabledSkills: ["work_report"] });
    await flush();
    expect(states()).toEqual(["false", "false", "true", "false"]);
  });

  it("turns a skill on with a read-modify-write, without a duplicate, and announces it", async () => {
    const fake = native({ enabledSkills: ["work_report", "work_report"], other: 7 });
    const announced = vi.fn();
    window.addEventListener(SETTINGS_UPDATED_EVENT, announced);
    render(<SkillsView />);
    await flush();
    fireEvent.click(switchOf("Memos & Todos"));
    expect(switchOf("Memos & Todos")).toHaveAttribute("aria-checked", "true");
    await flush();
    expect(fake.callsOf("pelzan_set_settings").map((c) => c.args.settings)).toEqual([
      { enabledSkills: ["work_report", "memo_todo"], other: 7 },
    ]);
    expect(announced).toHaveBeenCalledTimes(1);
    window.removeEventListener(SETTINGS_UPDATED_EVENT, announced);
    await flush();
    expect(states()).toEqual(["false", "false", "true", "true"]);

    fireEvent.click(switchOf("Work Report"));
    await flush();
    expect(fake.callsOf("pelzan_set_settings")[1].args.settings).toEqual({ enabledSkills: ["memo_todo"], other: 7 });
  });

  it("shows the list the answer carries", async () => {
    // The store keeps its own normalised list; the page shows that one, before and after reloading.
    const fake = new FakeNative().install().on("log_from_frontend", null);
    let stored: Record<string, unknown> = {};
    fake.on("pelzan_get_settings", () => stored);
    fake.on("pelzan_set_settings", () => (stored = { enabledSkills: ["project_sync"] }));
    render(<SkillsView />);
    await flush();
    fireEvent.click(switchOf("Prompt Optimizer"));
    await flush();
    expect(states()).toEqual(["false", "true", "false", "false"]);
  });

  it("flips the switch back and logs when the write fails", async () => {
    const fake = native({ enabledSkills: ["vibe_coding"] });
    fake.fail("pelzan_set_settings", "SETTINGS_WRITE: disk full");
    render(<SkillsView />);
    await flush();
    fireEvent.click(switchOf("Project Sync"));
    expect(switchOf("Project Sync")).toHaveAttribute("aria-checked", "true");
    await flush();
    expect(states()).toEqual(["true", "false", "false", "false"]);
    expect(fake.callsOf("log_from_frontend").map((c) => c.args)).toContainEqual({
      level: "error",
      message: "[SkillsPanel] Failed to save enabledSkills: SETTINGS_WRITE: disk full",
    });
  });

  it("follows a settings change announced elsewhere; a failed read shows every skill off", async () => {
    const fake = native({ enabledSkills: ["memo_todo"] });
    render(<SkillsView />);
    await flush();
    expect(states()).toEqual(["false", "false", "false", "true"]);
    fake.on("pelzan_get_settings", { enabledSkills: ["vibe_coding", "project_sync"] });
    act(() => dispatchSettingsUpdated());
    await flush();
    expect(states()).toEqual(["true", "true", "false", "false"]);
    fake.fail("pelzan_get_settings", "boom");
    act(() => dispatchSettingsUpdated());
    await flush();
    expect(states()).toEqual(["false", "false", "false", "false"]);
  });
});
