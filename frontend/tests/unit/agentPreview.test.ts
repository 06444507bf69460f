import { describe, expect, it } from "vitest";
import { agentCommandPreview } from "../../src/shared/agentPreview";

const PLAN =
  "执行要求：当前为只读排查与方案规划（Plan）模式。请先定位相关代码、分析问题根因并输出清晰的候选修复方案与影响范围，暂不要修改任何文件。";

describe("agent command preview", () => {
  it("runs codex read-only in plan mode with the plan paragraph and the context line", () => {
    expect(agentCommandPreview({ host: "codex", mode: "plan", cwd: "/work/repo/", taskPrompt: " fix it " })).toBe(
      `codex exec -C /work/repo/ --sandbox read-only 'fix it\n\n${PLAN}\n上下文参考：目标仓库: repo'`,
    );
  });

  it("quotes a single quote inside a part as '\\''", () => {
    expect(agentCommandPreview({ host: "claude", taskPrompt: "don't stop" })).toBe("claude --bg 'don'\\''t stop'");
  });

  it("replies to an existing session with the bare prompt", () => {
    expect(
      agentCommandPreview({
        host: "claude",
        action: "reply_agent",
        targetSessionId: "s-1",
        mode: "plan",
        cwd: "/r",
        contextNote: "VS Code",
        taskPrompt: "yes",
      }),
    ).toBe("claude --resume s-1 --bg --permission-mode plan yes");
    expect(agentCommandPreview({ host: "hc", action: "reply_agent", targetSessionId: "7", taskPrompt: "ok" })).toBe("hc send 7 ok");
  });

  it("builds the other hosts' commands and joins the context parts", () => {
    expect(agentCommandPreview({ host: "hc", taskPrompt: "go", contextNote: " Chrome " })).toBe(
      "hc run --bg claude 'go\n上下文参考：当前活动窗口: Chrome'",
    );
    expect(agentCommandPreview({ host: "agy", cwd: "/a/b", taskPrompt: "x\n上下文参考：mine" })).toBe(
      "agy /a/b -p 'x\n上下文参考：mine'",
    );
    expect(agentCommandPreview({ host: "other", taskPrompt: "x" })).toBe("claude");
  });
});
