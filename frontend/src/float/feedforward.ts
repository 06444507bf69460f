/**
 * The processing intent the floating panel supplies in feed-forward mode: a tone point and a text
 * format derived from the kind of application dictated into and from the scene, sent once per
 * context with `pelzan_ff_update` under a page-wide revision counter.
 */

export interface FeedForwardScene {
  id?: unknown;
  name?: unknown;
  promptType?: unknown;
  custom?: unknown;
}

export interface FeedForwardContext {
  session?: unknown;
  sceneId?: unknown;
  scenes?: unknown;
  appBundle?: unknown;
  below?: unknown;
}

export type AppCategory = "mail" | "chat" | "code" | "doc" | "web" | "other";
export type TextFormat = "paragraph" | "list" | "bullets";

export interface FeedForwardChoice {
  feedforward: { tone?: [number, number]; format?: TextFormat } | null;
}

// Identifier prefixes per category, in the order they are tried.
const CATEGORIES: [AppCategory, string[]][] = [
  ["mail", ["com.apple.mail", "com.microsoft.outlook", "com.readdle.smartemail", "com.superhuman", "it.bloop.airmail", "com.mimestream", "com.freron.mailmate", "com.tencent.foxmail", "com.netease.mail", "com.canarymail"]],
  ["chat", ["com.tinyspeck.slackmacgap", "com.tencent.xinwechat", "com.tencent.qq", "com.tencent.wework", "com.electron.lark", "com.bytedance.feishu", "com.bytedance.lark", "com.bytedance.macos.feishu", "com.bytedance.macos.lark", "com.alibaba.dingtalk", "ru.keepcoder.telegram", "org.telegram", "com.hnc.discord", "net.whatsapp", "desktop.whatsapp", "com.apple.mobilesms", "com.microsoft.teams", "us.zoom.xos", "com.facebook.archon", "org.whispersystems.signal"]],
  ["code", ["com.microsoft.vscode", "com.todesktop.230313mzl4w4u92", "com.exafunction.windsurf", "dev.zed.zed", "com.apple.dt.xcode", "com.jetbrains.", "com.google.android.studio", "com.sublimetext", "com.googlecode.iterm2", "com.apple.terminal", "dev.warp.", "com.mitchellh.ghostty", "net.kovidgoyal.kitty", "com.github.wez.wezterm", "io.alacritty"]],
  ["doc", ["com.apple.iwork.pages", "com.microsoft.word", "com.microsoft.powerpoint", "com.apple.iwork.keynote", "notion.id", "md.obsidian", "com.apple.notes", "com.lukilabs.lukiapp", "net.shinyfrog.bear", "abnerworks.typora", "com.apple.textedit", "com.ulyssesapp", "com.kingsoft.wpsoffice", "com.yinxiang", "com.evernote", "com.logseq"]],
  ["web", ["com.apple.safari", "com.google.chrome", "company.thebrowser.", "org.mozilla.firefox", "com.microsoft.edgemac", "com.brave.browser", "com.operasoftware", "com.vivaldi", "app.zen-browser"]],
];

const DEFAULTS: Record<AppCategory, { tone?: [number, number]; format?: TextFormat }> = {
  mail: { tone: [0.25, 0.5], format: "paragraph" },
  chat: { tone: [0.5, 0.25] },
  code: { tone: [0.75, 0.25] },
  doc: {},
  web: {},
  other: {},
};

const NO_INTENT = new Set(["translate", "optimizePrompt", "meetingSecretary"]);

export function appCategory(appBundle: unknown): AppCategory {
  if (typeof appBundle !== "string" || appBundle === "") return "other";
  const id = appBundle.toLowerCase();
  for (const [category, prefixes] of CATEGORIES) if (prefixes.some((p) => id.startsWith(p))) return category;
  return "other";
}

const neutral = (tone: [number, number]) => tone.every((v) => v >= 0.4 && v <= 0.6);

export function intentChoice(context: FeedForwardContext): FeedForwardChoice {
  const scenes = Array.isArray(context.scenes) ? (context.scenes as FeedForwardScene[]) : [];
  const scene = scenes.find((s) => s && typeof s === "object" && s.id === context.sceneId);
  if (scene && scene.custom !== true && typeof scene.promptType === "string" && NO_INTENT.has(scene.promptType)) {
    return { feedforward: null };
  }
  const defaults = DEFAULTS[appCategory(context.appBundle)];
  const feedforward: { tone?: [number, number]; format?: TextFormat } = {};
  if (defaults.tone && !neutral(defaults.tone)) feedforward.tone = [...defaults.tone];
  if (defaults.format) feedforward.format = defaults.format;
  return { feedforward: Object.keys(feedforward).length > 0 ? feedforward : null };
}

/**
 * The panel's feed-forward state: the current context, the last choice sent for it, and the
 * start-up query that only counts when no event came first.
 */
export class FeedForwardIntent {
  context: FeedForwardContext | null = null;
  private lastSent: string | null = null;
  private eventSeen = false;
  /** Page-wide: never reset between sessions. */
  private static revision = 0;

  constructor(
    private readonly send: (args: { session: unknown; revision: number; choice: FeedForwardChoice }) => void,
    private readonly changed: () => void = () => {},
  ) {}

  open(context: unknown): void {
    this.eventSeen = true;
    this.context = context && typeof context === "object" ? (context as FeedForwardContext) : null;
    this.lastSent = null;
    this.sync();
    this.changed();
  }

  end(): void {
    this.eventSeen = true;
    this.context = null;
    this.changed();
  }

  /** The answer of `pelzan_ff_context` at page start. */
  startup(context: unknown): void {
    if (this.eventSeen || !context || typeof context !== "object") return;
    this.open(context);
  }

  private sync(): void {
    const context = this.context;
    if (!context) return;
    const choice = intentChoice(context);
    const json = JSON.stringify(choice);
    if (json === this.lastSent) return;
    this.lastSent = json;
    this.send({ session: context.session, revision: ++FeedForwardIntent.revision, choice });
  }
}
