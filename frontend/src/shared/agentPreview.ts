/** The command line an agent run will execute, as shown to the user before sending. */

export interface AgentPreviewRequest {
  host: string;
  action?: string;
  mode?: string;
  cwd?: string;
  taskPrompt?: string;
  targetSessionId?: string | null;
  contextNote?: string | null;
}

const PLAN_MARKER = "只读排查与方案规划";
const PLAN_PARAGRAPH =
  "执行要求：当前为只读排查与方案规划（Plan）模式。请先定位相关代码、分析问题根因并输出清晰的候选修复方案与影响范围，暂不要修改任何文件。";
const CONTEXT_MARKER = "上下文参考：";

function lastSegment(path: string): string {
  const trimmed = path.replace(/[\\/]+$/, "");
  const parts = trimmed.split(/[\\/]/);
  return parts[parts.length - 1] ?? "";
}

/** A shell word: as it is when plainly safe, otherwise in single quotes. */
export function shellQuote(part: string): string {
  if (part !== "" && /^[A-Za-z0-9_./:-]+$/.test(part)) return part;
  return `'${part.replace(/'/g, "'\\''")}'`;
}

export function agentCommandPreview(request: AgentPreviewRequest): string {
  const sessionId = request.targetSessionId ?? "";
  const reply = request.action === "reply_agent" && sessionId !== "";
  const plan = request.mode === "plan";
  const cwd = request.cwd ?? "";

  let prompt = (request.taskPrompt ?? "").trim();
  if (!reply) {
    if (plan && !prompt.includes(PLAN_MARKER)) prompt += `\n\n${PLAN_PARAGRAPH}`;
    const context: string[] = [];
    const repo = cwd ? lastSegment(cwd) : "";
    if (repo) context.push(`目标仓库: ${repo}`);
    const note = (request.contextNote ?? "").trim();
    if (note) context.push(`当前活动窗口: ${note}`);
    if (context.length > 0 && !prompt.includes(CONTEXT_MARKER)) {
      prompt += `\n${CONTEXT_MARKER}${context.join(" | ")}`;
    }
  }

  let parts: string[];
  switch (request.host) {
    case "claude":
      parts = reply ? ["claude", "--resume", sessionId, "--bg"] : ["claude", "--bg"];
      if (plan) parts.push("--permission-mode", "plan");
      parts.push(prompt);
      break;
    case "hc":
      parts = reply ? ["hc", "send", sessionId, prompt] : ["hc", "run", "--bg", "claude", prompt];
      break;
    case "codex":
      parts = ["codex", "exec", "-C", cwd];
      if (plan) parts.push("--sandbox", "read-only");
      parts.push(prompt);
      break;
    case "agy":
      parts = ["agy", cwd, "-p", prompt];
      break;
    default:
      parts = ["claude"];
  }
  return parts.map(shellQuote).join(" ");
}
