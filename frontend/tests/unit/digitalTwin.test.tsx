import { act, fireEvent, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { i18n } from "../../src/i18n";
import { ToastProvider } from "../../src/main/components";
import { HISTORY_UPDATED_EVENT, loadHistoryPaged } from "../../src/main/services/history";
import { DigitalTwinView } from "../../src/main/views";
import { FakeNative } from "../support/fakeNative";
import { useFakeClock } from "./timers";

async function flush(): Promise<void> {
  await act(async () => {
    for (let i = 0; i < 30; i++) await Promise.resolve();
  });
}

const NOW = new Date(2026, 2, 3, 10, 0).getTime();
const record = (id: number, content: string, hour = 10) => ({
  id: String(id),
  timestamp: new Date(2026, 2, 3, hour, 0).getTime() - id * 60_000,
  content,
  duration: 2,
  wordCount: content.length,
  extra: "dropped",
});
const HISTORY = [record(1, "其实这个方案可以吗？"), record(2, "其实还行"), record(3, "帮我整理一下今天的会议纪要")];
const PROFILE = {
  archetype: "端水大师型",
  headline: "说话四平八稳。",
  archetypeCode: "MILD",
  briefStyleSummary: "先讲结论再补细节。",
  briefTraits: [{ label: "结论先行", detail: "第一句就是要求", evidence: "直接给我结论" }],
  blindSpots: [{ label: "爱说其实", detail: "每段都有", evidence: " " }],
};

interface Options {
  activeDays?: number;
  totalCount?: number;
  profile?: unknown;
}
function native(options: Options = {}) {
  return new FakeNative()
    .install()
    .on("log_from_frontend", null)
    .on("get_full_stats", { totalDuration: 0, totalWords: 0, totalCount: options.totalCount ?? 40, todayCount: 1, activeDays: options.activeDays ?? 6 })
    .on("load_history_paged", HISTORY)
    .on("pelzan_digital_twin_get", options.profile === undefined ? PROFILE : options.profile)
    .on("pelzan_digital_twin_generate", PROFILE)
    .on("pelzan_digital_twin_chat", { reply: "其实吧，挺好的。" });
}

async function mount() {
  render(
    <ToastProvider>
      <DigitalTwinView onNavigateToVocab={() => {}} />
    </ToastProvider>,
  );
  await flush();
}

beforeEach(async () => {
  useFakeClock();
  vi.setSystemTime(NOW);
  await act(async () => void (await i18n.changeLanguage("en")));
});

describe("history page read", () => {
  it("asks for the first 260 records and rebuilds them; a failure answers an empty list", async () => {
    const fake = native();
    const records = await loadHistoryPaged(1, 260);
    expect(fake.callsOf("load_history_paged").map((c) => c.args)).toEqual([{ page: 1, pageSize: 260 }]);
    expect(records[0]).toEqual({ id: "1", timestamp: HISTORY[0].timestamp, content: "其实这个方案可以吗？", duration: 2, wordCount: 10 });
    fake.fail("load_history_paged", "database is locked");
    expect(await loadHistoryPaged(1, 260)).toEqual([]);
  });
});

describe("digital twin page", () => {
  it("a failed history read still ends loading and shows the empty analysis", async () => {
    native({ profile: null, activeDays: 6 }).fail("load_history_paged", "database is locked").fail("pelzan_digital_twin_generate", "TWIN_INVALID_PROFILE");
    await mount();
    expect(screen.getByText("暂无高频口头禅")).toBeInTheDocument();
    expect(screen.getByRole("heading", { name: "个人画像" })).toBeInTheDocument();
    expect(screen.queryByText(/^平均 .* 字\/条/)).toBeNull();
    // The automatic generation failed: the error and a retry in the brief panel.
    expect(screen.getByRole("alert")).toHaveTextContent("TWIN_INVALID_PROFILE");
  });

  it("unlocked without a profile generates once, quietly; history-updated reloads figures and records, not the profile", async () => {
    const fake = native({ profile: null });
    await mount();
    expect(fake.callsOf("pelzan_digital_twin_generate").map((c) => c.args)).toEqual([{ lang: "en" }]);
    expect(screen.getByRole("heading", { name: "端水大师型" })).toBeInTheDocument();
    expect(screen.queryByText("已更新分身画像")).toBeNull();
    expect(screen.getByText("平均 9 字/条 · 提问 33% · 中英混说 0% · 最爱上午开口")).toBeInTheDocument();

    act(() => void window.dispatchEvent(new Event(HISTORY_UPDATED_EVENT)));
    await flush();
    expect(fake.callsOf("get_full_stats")).toHaveLength(2);
    expect(fake.callsOf("load_history_paged")).toHaveLength(2);
    expect(fake.callsOf("pelzan_digital_twin_get")).toHaveLength(1);
    expect(fake.callsOf("pelzan_digital_twin_generate")).toHaveLength(1);
  });

  it("shows the profile's traits and blind spots", async () => {
    native();
    await mount();
    expect(screen.getByText("先讲结论再补细节。")).toBeInTheDocument();
    expect(screen.getByText("直接给我结论")).toBeInTheDocument();
    expect(screen.getByText("可能你自己都没意识到的癖好")).toBeInTheDocument();
    expect(screen.getByText("爱说其实")).toBeInTheDocument();
    expect(screen.getByText("MILD")).toBeInTheDocument();
  });

  it.each([
    [15, true, null],
    [9, false, "再录 6 条语音即可提前解锁 VBTI 语音人格卡（当前 9 / 15 条）。"],
  ])("locked with 4 active days and %i dictations", async (totalCount, offered, line) => {
    const fake = native({ activeDays: 4, totalCount, profile: null });
    await mount();
    expect(screen.getByText("4 / 5 天")).toBeInTheDocument();
    expect(screen.getByText("再活跃 1 天，解锁你的个人分身")).toBeInTheDocument();
    expect(screen.getByRole("list", { name: "进度 4 / 5 天" })).toBeInTheDocument();
    expect(fake.callsOf("pelzan_digital_twin_generate")).toEqual([]);
    const offer = screen.queryByRole("button", { name: "已满 15 条语音 · 提前生成语音人格卡" });
    expect(offer !== null).toBe(offered);
    if (line) expect(screen.getByText(line)).toBeInTheDocument();
    if (offer) {
      fireEvent.click(offer);
      await flush();
      expect(fake.callsOf("pelzan_digital_twin_generate")).toHaveLength(1);
    }
  });
});

describe("chat", () => {
  async function toChat() {
    await mount();
    fireEvent.click(screen.getByRole("tab", { name: "分身对话" }));
    await flush();
  }
  const input = () => screen.getByPlaceholderText("输入你想问分身的话，或让它按你的口吻帮你写…") as HTMLInputElement;

  it("a suggestion is sent as it is and leaves the input untouched; typed text goes by Enter with the whole list", async () => {
    const fake = native();
    await toChat();
    fireEvent.change(input(), { target: { value: "  草稿  " } });
    fireEvent.click(screen.getByRole("button", { name: "用我的口吻点评我最近一周" }));
    await flush();
    expect(input().value).toBe("  草稿  ");
    expect(screen.getByText("其实吧，挺好的。")).toBeInTheDocument();

    fireEvent.change(input(), { target: { value: "  再来一句  " } });
    fireEvent.keyDown(input(), { key: "Enter" });
    await flush();
    expect(input().value).toBe("");
    expect(fake.callsOf("pelzan_digital_twin_chat").map((c) => c.args)).toEqual([
      { messages: [{ role: "user", content: "用我的口吻点评我最近一周" }], lang: "en" },
      {
        messages: [
          { role: "user", content: "用我的口吻点评我最近一周" },
          { role: "assistant", content: "其实吧，挺好的。" },
          { role: "user", content: "再来一句" },
        ],
        lang: "en",
      },
    ]);
  });

  it("nothing is sent while a reply is pending; a failure is shown and the message stays; clear empties the list", async () => {
    const fake = native();
    const chat = fake.deferred("pelzan_digital_twin_chat");
    await toChat();
    fireEvent.change(input(), { target: { value: "你好" } });
    fireEvent.keyDown(input(), { key: "Enter" });
    await flush();
    expect(screen.getByText("正在思考…")).toBeInTheDocument();
    fireEvent.change(input(), { target: { value: "还在吗" } });
    fireEvent.keyDown(input(), { key: "Enter" });
    await flush();
    expect(chat.waiting).toBe(1);
    await act(async () => chat.reject("TWIN_EMPTY_REPLY"));
    await flush();
    expect(screen.getByRole("alert")).toHaveTextContent("TWIN_EMPTY_REPLY");
    expect(screen.getByText("你好")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "清空对话" }));
    expect(screen.queryByText("你好")).toBeNull();
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.getByText("和另一个自己聊两句")).toBeInTheDocument();
  });
});
