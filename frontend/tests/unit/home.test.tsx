import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { i18n } from "../../src/i18n";
import { activityLevel, buildActivityGrid, weekdayLabels } from "../../src/main/home/activityGrid";
import { resetTriggerDisplayCache } from "../../src/main/onboarding/triggerDisplay";
import { HomeView, type HomeViewProps } from "../../src/main/views/HomeView";
import { FakeNative } from "../support/fakeNative";
import { useFakeClock } from "./timers";

// Wednesday, 4 March 2026, 10:00 local time.
const NOW = new Date(2026, 2, 4, 10, 0);

async function settle(ms = 0): Promise<void> {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

beforeEach(async () => {
  for (const level of ["info", "debug", "warn", "error"] as const) vi.spyOn(console, level).mockImplementation(() => {});
  useFakeClock();
  vi.setSystemTime(NOW);
  resetTriggerDisplayCache();
  await i18n.changeLanguage("en");
});

describe("activity grid", () => {
  it.each([
    [["2026-03-04", "2026-03-03", "2026-03-02", "2026-03-01", "2026-02-27"], 4],
    [["2026-03-03", "2026-03-02", "2026-02-28"], 2],
    [["2026-03-02"], 0],
    [[], 0],
  ])("the streak of %j is %i", (dates, streak) => {
    const grid = buildActivityGrid(dates.map((date) => ({ date, count: 1 })), NOW, "en");
    expect(grid.streak).toBe(streak);
  });

  it("starts on the Monday 23 weeks before this week's, marks later days as future and levels by the busiest day", () => {
    const grid = buildActivityGrid(
      [
        { date: "2026-03-02", count: 40 },
        { date: "2026-03-03", count: 10 },
        { date: "2026-03-04", count: 11 },
        { date: "2025-09-22", count: 3 },
      ],
      NOW,
      "en",
    );
    expect(grid.weeks).toHaveLength(24);
    expect(grid.weeks[0][0].date).toBe("2025-09-22");
    expect(new Date(2025, 8, 22).getDay()).toBe(1);
    const thisWeek = grid.weeks[23];
    expect(thisWeek.map((c) => c.future)).toEqual([false, false, false, true, true, true, true]);
    expect(thisWeek.slice(0, 3).map((c) => c.level)).toEqual([4, 1, 2]);
    expect(thisWeek[3].level).toBe(0);
    expect(grid.activeDates).toEqual(["2025-09-22", "2026-03-02", "2026-03-03", "2026-03-04"]);
    expect([grid.startDateLabel, grid.todayDateLabel]).toEqual(["09/22", "03/04"]);
    expect([activityLevel(0, 40), activityLevel(1, 40), activityLevel(30, 40)]).toEqual([0, 1, 3]);
  });

  it("labels months with the two-column rule in both languages", () => {
    const en = buildActivityGrid([], NOW, "en").monthLabels;
    // Column 0 is in September, column 1 holds 1 October: too close, so October goes unlabelled.
    expect(en.slice(0, 6)).toEqual(["Sep", "", "", "", "", "Nov"]);
    expect(en[22]).toBe("Mar");
    expect(buildActivityGrid([], NOW, "zh").monthLabels[22]).toBe("3月");
    expect(weekdayLabels("zh")).toEqual(["一", "", "三", "", "五", "", "日"]);
    expect(weekdayLabels("en")).toEqual(["Mon", "", "Wed", "", "Fri", "", "Sun"]);
  });
});

const ACTIVITY = [
  { date: "2026-02-20", count: 2 },
  { date: "2026-03-01", count: 5 },
  { date: "2026-03-03", count: 3 },
];

function nativeSide(): FakeNative {
  return new FakeNative()
    .install()
    .on("log_from_frontend", null)
    .on("get_full_stats", { totalDuration: 754, totalWords: 12345, totalCount: 10, todayCount: 2, activeDays: 3 })
    .on("get_daily_activity", ACTIVITY)
    .on("pelzan_metrics", { last30: { rapport: 0.874 } });
}

function mountHome(over: Partial<HomeViewProps> = {}) {
  const props: HomeViewProps = {
    scenes: [],
    globalModelConfig: null,
    downloadStates: {} as HomeViewProps["downloadStates"],
    tutorialCompleted: true,
    onNavigateToSettings: () => {},
    onEnsureAsrModel: () => {},
    onTutorialComplete: vi.fn(),
    onGlobalModelConfigChange: () => {},
    ...over,
  };
  return { ...render(<HomeView {...props} />), props };
}

const tile = (date: string) => document.querySelector<HTMLButtonElement>(`button[data-date="${date}"]`)!;
const card = () => document.querySelector<HTMLElement>(".pz-diary-card");

describe("home view", () => {
  it("loads the figures, the activity for 175 days and the rapport, and reloads on history-updated", async () => {
    const native = nativeSide();
    mountHome();
    await settle();
    await settle(300);
    expect(native.callsOf("get_daily_activity").map((c) => c.args)).toEqual([{ days: 175 }]);
    const figures = screen.getByRole("group", { name: "Your usage" });
    expect(figures).toHaveTextContent("87%");
    expect(figures).toHaveTextContent("12,345");
    expect(figures).toHaveTextContent("12min");
    expect(screen.getByText("Last 24 weeks · 3 active days · 1-day streak")).toBeInTheDocument();
    expect(screen.getByText(/Pick a date to see its diary/)).toBeInTheDocument();
    native.fail("pelzan_metrics", "boom").on("get_daily_activity", []);
    window.dispatchEvent(new Event("history-updated"));
    await settle();
    await settle(300);
    expect(native.callsOf("get_full_stats")).toHaveLength(2);
    expect(figures).toHaveTextContent("87%");
    expect(screen.getByText("It starts with your first words.")).toBeInTheDocument();
    expect(screen.queryByText(/Pick a date to see its diary/)).toBeNull();
  });

  it("shows a dash for an unknown rapport and zeros for figures that are not a record", async () => {
    nativeSide().fail("pelzan_metrics", "pelzan_metrics: not available in this build").on("get_full_stats", null);
    mountHome();
    await settle();
    await settle(300);
    expect(screen.getByRole("group", { name: "Your usage" })).toHaveTextContent("Rapport—Dictations today0Words0Duration0minStreak1d");
  });

  it("mounts the onboarding only with a scene and tutorialCompleted not true", async () => {
    nativeSide().on("pelzan_auth_status", { loggedIn: true }).on("hide_accessibility_drag_guide", null).on("pelzan_get_settings", {});
    const scene = { id: "s1" } as unknown as HomeViewProps["scenes"][number];
    const cases: [HomeViewProps["scenes"], boolean, boolean][] = [
      [[scene], false, true],
      [[scene], true, false],
      [[], false, false],
    ];
    for (const [scenes, tutorialCompleted, shown] of cases) {
      const { unmount } = mountHome({ scenes, tutorialCompleted });
      expect(document.querySelector(".pz-onboarding") !== null).toBe(shown);
      unmount();
    }
  });
});

describe("day diary", () => {
  it("opening a day without a stored diary writes one once; a stored one shows without it", async () => {
    const native = nativeSide()
      .on("get_day_diary", ({ date }) => (date === "2026-03-01" ? { date, count: 5, summary: "", stale: false } : { date, count: 3, summary: "A calm day of notes.", stale: false }))
      .on("generate_day_diary", ({ date }) => ({ date, count: 5, summary: "Wrote the launch mail.", stale: false }));
    mountHome();
    await settle();
    fireEvent.click(tile("2026-03-01"));
    await settle(50);
    expect(native.callsOf("generate_day_diary").map((c) => c.args)).toEqual([{ date: "2026-03-01", lang: "en" }]);
    expect(within(card()!).getByText("Wrote the launch mail.")).toBeInTheDocument();
    expect(within(card()!).getByText("5 dictations")).toBeInTheDocument();
    expect(tile("2026-03-01")).toHaveAttribute("aria-pressed", "true");

    fireEvent.click(tile("2026-03-03"));
    await settle(50);
    expect(within(card()!).getByText("A calm day of notes.")).toBeInTheDocument();
    expect(native.callsOf("generate_day_diary")).toHaveLength(1);
    fireEvent.click(tile("2026-03-03"));
    await settle(219);
    expect(card()).not.toBeNull();
    await settle(1);
    expect(card()).toBeNull();
  });

  it("a history change during a held generation gives one re-read afterwards and no second generation", async () => {
    const native = nativeSide().on("get_day_diary", { count: 5, summary: "" });
    const generation = native.deferred("generate_day_diary");
    mountHome();
    await settle();
    fireEvent.click(tile("2026-03-01"));
    await settle(50);
    expect(generation.waiting).toBe(1);
    expect(within(card()!).getByText("Preparing diary…")).toBeInTheDocument();
    window.dispatchEvent(new Event("history-updated"));
    window.dispatchEvent(new Event("history-updated"));
    await settle();
    expect(native.callsOf("get_day_diary")).toHaveLength(1);
    native.on("get_day_diary", { count: 4, summary: "" });
    generation.resolve({ count: 5, summary: "First draft." });
    await settle();
    expect(native.callsOf("get_day_diary")).toHaveLength(2);
    expect(native.callsOf("generate_day_diary")).toHaveLength(1);
    expect(within(card()!).getByText("This day's dictations have changed.")).toBeInTheDocument();
    expect(within(card()!).getByText("4 dictations")).toBeInTheDocument();
    fireEvent.click(within(card()!).getByRole("button", { name: "Update diary" }));
    await settle(50);
    expect(native.callsOf("generate_day_diary")).toHaveLength(2);
    generation.resolve({ count: 4, summary: "Second draft." });
    await settle();
    expect(within(card()!).getByText("Second draft.")).toBeInTheDocument();
  });

  it("an answer arriving after the card closed changes nothing", async () => {
    const native = nativeSide().on("get_day_diary", { count: 5, summary: "" });
    const generation = native.deferred("generate_day_diary");
    mountHome();
    await settle();
    fireEvent.click(tile("2026-03-01"));
    await settle(50);
    fireEvent.click(within(card()!).getByRole("button", { name: "Close diary" }));
    await settle();
    generation.resolve({ count: 5, summary: "Too late." });
    await settle();
    expect(screen.queryByText("Too late.")).toBeNull();
    expect(tile("2026-03-01")).toHaveFocus();
  });

  it.each([
    ["DIARY_NO_RECORDS", "This day no longer has usable dictations."],
    ["DIARY_LLM_UNCONFIGURED", "Sign in to your Pelzan account to generate diaries."],
    ["DIARY_EMPTY_OUTPUT", "The model returned nothing usable. Please retry."],
    ["DIARY_CHANGED", "This day's dictations changed while writing, so the result wasn't saved. Please retry."],
    ["DIARY_BAD_DATE", "Couldn't write the diary."],
    ["socket closed", "Couldn't write the diary.socket closed"],
  ])("%s shows its message with Retry", async (code, text) => {
    nativeSide().on("get_day_diary", { count: 5, summary: "" }).fail("generate_day_diary", code);
    mountHome();
    await settle();
    fireEvent.click(tile("2026-03-01"));
    await settle(50);
    expect(within(card()!).getByRole("alert")).toHaveTextContent(text);
    expect(within(card()!).getByRole("button", { name: "Retry" })).toBeInTheDocument();
  });
});

describe("grid keyboard", () => {
  it("has one tab stop, moves over active dates only, Home and End, and Escape closes the diary", async () => {
    nativeSide().on("get_day_diary", { count: 2, summary: "Short." });
    mountHome();
    await settle();
    const stops = [...document.querySelectorAll("button.pz-heat-tile")].filter((b) => b.getAttribute("tabindex") === "0");
    expect(stops).toEqual([tile("2026-03-03")]);
    tile("2026-03-03").focus();
    fireEvent.keyDown(tile("2026-03-03"), { key: "ArrowUp" });
    expect(tile("2026-03-01")).toHaveFocus();
    fireEvent.keyDown(tile("2026-03-01"), { key: "ArrowLeft" });
    expect(tile("2026-02-20")).toHaveFocus();
    fireEvent.keyDown(tile("2026-02-20"), { key: "ArrowLeft" });
    expect(tile("2026-02-20")).toHaveFocus();
    fireEvent.keyDown(tile("2026-02-20"), { key: "End" });
    expect(tile("2026-03-03")).toHaveFocus();
    fireEvent.keyDown(tile("2026-03-03"), { key: "Home" });
    expect(tile("2026-02-20")).toHaveFocus();
    expect(tile("2026-02-20")).toHaveAttribute("tabindex", "0");
    fireEvent.click(tile("2026-02-20"));
    await settle(50);
    expect(card()).not.toBeNull();
    screen.getByRole("button", { name: "Close diary" }).focus();
    fireEvent.keyDown(tile("2026-02-20"), { key: "Escape" });
    await settle();
    await settle(300);
    expect(card()).toBeNull();
    expect(tile("2026-02-20")).toHaveFocus();
  });

  it("deselects a day that is no longer active after a reload", async () => {
    const native = nativeSide().on("get_day_diary", { count: 2, summary: "Short." });
    mountHome();
    await settle();
    fireEvent.click(tile("2026-02-20"));
    await settle(50);
    native.on("get_daily_activity", ACTIVITY.slice(1));
    window.dispatchEvent(new Event("history-updated"));
    await settle();
    await settle(300);
    expect(document.querySelector('button[data-date="2026-02-20"]')).toBeNull();
    expect(card()).toBeNull();
  });
});
