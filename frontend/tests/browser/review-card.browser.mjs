// The review card on the built floating panel page, opened by a `pelzan-review-load` to the real
// panel: keys, the IME composition through the DevTools protocol, the card target, usage events.
import { callsOf, expectEqual, runSuite, waitFor } from "./harness.mjs";

const SECRET = "alpha beta gamma";

await runSuite(
  "review card browser tests",
  { path: "/float.html", label: "float-panel", viewport: { width: 584, height: 480 }, answers: { pelzan_get_review: null } },
  async ({ page, context, check }) => {
    await page.clock.install();
    const draft = page.locator('[data-testid="review-draft"]');
    const openCard = async (payload) => {
      await page.evaluate(() => (window.__calls.length = 0));
      await page.evaluate((p) => window.__deliver("pelzan-review-load", p), payload);
      await waitFor(page, () => document.querySelector('[data-testid="review-draft"]') !== null, null, "the card");
      await page.clock.runFor(600);
      await waitFor(page, () => document.activeElement?.dataset.testid === "review-draft", null, "the draft focused");
    };
    const draftText = () => draft.evaluate((el) => el.textContent);
    let payloadNo = 0;
    const payload = (fields = {}) => ({ text: SECRET, raw: SECRET, sceneId: "general", speechSecs: 2, n: ++payloadNo, ...fields });

    await check("Shift+Enter breaks the line and Enter commits the draft", async () => {
      await openCard(payload());
      await page.keyboard.press("End");
      await page.keyboard.press("Control+End");
      await page.keyboard.type(" delta");
      await page.keyboard.press("Shift+Enter");
      await page.keyboard.type("x");
      expectEqual(await draftText(), `${SECRET} delta\nx`, "draft after typing");
      await page.keyboard.press("Enter");
      await waitFor(page, () => window.__calls.some((c) => c.cmd === "pelzan_commit"), null, "the commit");
      expectEqual(await callsOf(page, "pelzan_commit"), [{ text: `${SECRET} delta\nx`, send: true }], "commit");
      expectEqual(await draft.getAttribute("contenteditable"), "false", "read-only after the commit");
    });

    await check("Backspace, a word deletion and undo run through the card's model", async () => {
      await openCard(payload());
      await page.keyboard.press("Control+End");
      await page.keyboard.press("Backspace");
      expectEqual(await draftText(), "alpha beta gamm", "one character");
      await page.keyboard.press("Control+Backspace");
      expectEqual(await draftText(), "alpha beta ", "one word");
      await page.keyboard.press("Control+z");
      await page.keyboard.press("Control+z");
      expectEqual(await draftText(), SECRET, "undone");
      await page.keyboard.press("Control+Shift+z");
      expectEqual(await draftText(), "alpha beta gamm", "redone");
    });

    await check("an IME composition replaces the selection remembered at its start", async () => {
      await openCard(payload());
      await draft.evaluate((el) => {
        const text = el.firstChild;
        const range = document.createRange();
        range.setStart(text, 6);
        range.setEnd(text, 10);
        getSelection().removeAllRanges();
        getSelection().addRange(range);
      });
      const cdp = await context.newCDPSession(page);
      await cdp.send("Input.imeSetComposition", { text: "be", selectionStart: 2, selectionEnd: 2 });
      await cdp.send("Input.imeSetComposition", { text: "贝塔", selectionStart: 2, selectionEnd: 2 });
      await cdp.send("Input.insertText", { text: "贝塔" });
      await waitFor(page, () => document.querySelector('[data-testid="review-draft"]').textContent === "alpha 贝塔 gamma", null, "the composed text");
      await page.keyboard.type("!");
      expectEqual(await draftText(), "alpha 贝塔! gamma", "caret after the composed text");
      await cdp.detach();
    });

    await check("selecting a word sends one rewrite target, a caret sends insert", async () => {
      await openCard(payload());
      await page.evaluate(() => (window.__calls.length = 0));
      await draft.dblclick({ position: { x: 4, y: 10 } });
      await page.waitForTimeout(50);
      await page.keyboard.press("Control+End");
      await page.waitForTimeout(50);
      const targets = (await callsOf(page, "pelzan_card_target")).map((a) => a.target);
      expectEqual(targets, [{ kind: "rewrite", selection: "alpha" }, { kind: "insert" }], "targets");
    });

    await check("no usage event carries the draft", async () => {
      await openCard(payload({ text: "unique words here", raw: "unique words" }));
      await page.keyboard.type(" more");
      await page.keyboard.press("Escape");
      await waitFor(page, () => window.__calls.some((c) => c.cmd === "pelzan_cancel"), null, "the cancel");
      const events = await callsOf(page, "pelzan_log");
      if (events.length < 3) throw new Error(`expected the open, edit and cancel events, got ${JSON.stringify(events)}`);
      const all = JSON.stringify(events);
      for (const word of ["unique", "words", "more"]) if (all.includes(word)) throw new Error(`a usage event holds "${word}"`);
    });
  },
);
