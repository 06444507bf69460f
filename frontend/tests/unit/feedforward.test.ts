import { describe, expect, it } from "vitest";
import { FeedForwardIntent, appCategory, intentChoice } from "../../src/float/feedforward";

const scenes = [
  { id: "general", name: "General", promptType: "general", custom: false },
  { id: "tr", name: "Translate", promptType: "translate", custom: false },
  { id: "mine", name: "Mine", promptType: "translate", custom: true },
];
const context = (appBundle: string | undefined, sceneId = "general", session = 1) => ({ session, sceneId, scenes, appBundle, below: false });

describe("feed-forward intent", () => {
  it.each([
    ["COM.JETBRAINS.idea", "code", { feedforward: { tone: [0.75, 0.25] } }],
    ["com.jetbrains.pycharm", "code", { feedforward: { tone: [0.75, 0.25] } }],
    ["com.apple.mail", "mail", { feedforward: { tone: [0.25, 0.5], format: "paragraph" } }],
    ["com.tinyspeck.slackmacgap", "chat", { feedforward: { tone: [0.5, 0.25] } }],
    ["com.google.Chrome", "web", { feedforward: null }],
    // What the native side fills in on this platform is no bundle identifier: no intent.
    ["org.gnome.TextEditor", "other", { feedforward: null }],
    [undefined, "other", { feedforward: null }],
  ])("%s is %s", (bundle, category, choice) => {
    expect(appCategory(bundle)).toBe(category);
    expect(intentChoice(context(bundle))).toEqual(choice);
  });

  it("gives no intent for a translate scene unless the scene is custom", () => {
    expect(intentChoice(context("com.apple.mail", "tr"))).toEqual({ feedforward: null });
    expect(intentChoice(context("com.apple.mail", "mine")).feedforward).not.toBeNull();
  });

  it("sends each context's choice once, with a page-wide rising revision, and ignores a late start-up answer", () => {
    const sent: { session: unknown; revision: number; choice: unknown }[] = [];
    const ff = new FeedForwardIntent((args) => sent.push(args));
    ff.open(context("com.apple.mail", "general", 5));
    ff.open(context("com.apple.mail", "general", 5));
    ff.startup(context("com.jetbrains.idea", "general", 4));
    expect(sent.map((s) => s.session)).toEqual([5, 5]);
    expect(sent[1].revision).toBe(sent[0].revision + 1);
    expect(ff.context?.session).toBe(5);
    ff.end();
    expect(ff.context).toBeNull();

    const fresh = new FeedForwardIntent((args) => sent.push(args));
    fresh.startup(context("com.jetbrains.idea", "tr", 9));
    expect(sent.at(-1)).toMatchObject({ session: 9, choice: { feedforward: null } });
    expect(sent.at(-1)!.revision).toBe(sent[1].revision + 1);
  });
});
