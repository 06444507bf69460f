// The review card on the built floating panel page, opened by a `pelzan-review-load` to the real
// panel: keys, the IME composition through the DevTools protocol, the card target, usage events.
import { resolve } from "node:path";
import { callsOf, expectEqual, fixtures, pauseSoon, runSuite, waitFor } from "./harness.mjs";

const SPEECH_WAV = resolve(fixtures, "speech_hello_16k.wav");
const blank = (id, ui, extra = {}) => ({ blank: { id, kind: "fix", label: id, template: "{v}", ui, ...extra } });
const choice = (id) => blank(id, { type: "choice", field: "v", options: ["周一", "周二"], default: "周一" });

const SECRET = "alpha beta gamma";

await runSuite(
  "review card browser tests",
  {
    path: "/float.html",
    label: "float-panel",
    viewport: { width: 584, height: 480 },
    answers: {
      pelzan_get_review: null,
      pelzan_save_wav: "/tmp/pelzan-card-clip.wav",
      transcribe_audio: { text: "你好。" },
    },
    args: ["--use-fake-ui-for-media-stream", "--use-fake-device-for-media-stream", `--use-file-for-fake-audio-capture=${SPEECH_WAV}`],
  },
  async ({ page, context, check }) => {
    await page.clock.install();
    const draft = page.locator('[data-testid="review-draft"]');
    const openCard = async (payload) => {
      await page.mouse.move(580, 2);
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

    const popup = () => page.locator('.float-popups [role="dialog"]');
    const pause = () => pauseSoon(page, 100);

    await check("marks: a hover under 110 ms opens nothing; moving into the pop-up keeps it open", async () => {
      await openCard(payload({ text: "周一见", segments: [choice("day"), { text: "见" }] }));
      await page.waitForTimeout(50);
      await pause();
      const mark = page.locator('.review-draft [data-blank="day"]');
      const box = await mark.boundingBox();
      await page.mouse.move(box.x + 4, box.y + box.height / 2);
      await page.clock.runFor(100);
      await page.mouse.move(box.x + 4, box.y - 60);
      await page.clock.runFor(300);
      expectEqual(await popup().count(), 0, "pop-ups after a short hover");
      await page.mouse.move(box.x + 4, box.y + box.height / 2);
      await page.clock.runFor(110);
      expectEqual(await popup().count(), 1, "pop-ups after 110 ms");
      await page.clock.runFor(50);
      const dialog = await popup().boundingBox();
      await page.mouse.move(dialog.x + 10, dialog.y + dialog.height / 2, { steps: 4 });
      await page.clock.runFor(400);
      expectEqual(await popup().count(), 1, "pop-ups with the pointer inside");
      expectEqual(await page.evaluate(() => document.activeElement?.dataset.testid), "review-draft", "focus stays in the draft");
      await page.mouse.move(5, 5);
      await page.clock.runFor(200);
      expectEqual(await popup().count(), 0, "pop-ups after leaving");
      await page.clock.resume();
    });

    await check("marks: a date range takes two clicks, shows again on reopening, and closes 900 ms after", async () => {
      const date = blank("when", { type: "date", field: "v", default: "3月2日", iso: "2026-03-02/2026-03-02" }, { kind: "choose", type: "date" });
      await openCard(payload({ text: "3月2日开会", segments: [date, { text: "开会" }] }));
      await page.waitForTimeout(50);
      await page.locator('.review-draft [data-blank="when"]').click();
      await waitFor(page, () => document.querySelector(".blank-date-title")?.textContent === "2026年3月", null, "the March calendar");
      await pause();
      const day = (n) => popup().locator(".blank-day", { hasText: new RegExp(`^${n}$`) });
      await day(10).click();
      await page.clock.runFor(1000);
      expectEqual(await popup().count(), 1, "open with the range anchored");
      await day(12).click();
      expectEqual(await draftText(), "3月10日–12日开会", "the range in the draft");
      await page.clock.runFor(899);
      expectEqual(await popup().count(), 1, "open before 900 ms");
      await page.clock.runFor(1);
      expectEqual(await popup().count(), 0, "closed after 900 ms");
      await page.clock.resume();
      await page.locator('.review-draft [data-blank="when"]').click();
      await waitFor(page, () => document.querySelectorAll('.blank-day[data-end="true"]').length === 2, null, "the range marked again");
      const ends = await popup().locator('.blank-day[data-end="true"]').allTextContents();
      expectEqual(ends, ["10", "12"], "range ends");
      await page.keyboard.press("Escape");
    });

    await check("marks: a pop-up that fits on neither side gets room and then sits 8 px from the top", async () => {
      await page.setViewportSize({ width: 584, height: 144 });
      const date = blank("when", { type: "date", field: "v", default: "3月2日", iso: "2026-03-02" }, { type: "date" });
      await openCard(payload({ text: "3月2日", segments: [date] }));
      await page.waitForTimeout(100);
      await page.evaluate(() => (window.__calls.length = 0));
      await page.locator('.review-draft [data-blank="when"]').click();
      await waitFor(page, () => (document.querySelector(".float-room")?.getBoundingClientRect().height ?? 0) > 0, null, "the room");
      await page.waitForTimeout(100);
      const sizes = await callsOf(page, "pelzan_surface_resize");
      const last = sizes.at(-1);
      if (!last || last.height <= 144) throw new Error(`the window was not asked to grow: ${JSON.stringify(sizes)}`);
      await page.setViewportSize({ width: last.width, height: last.height });
      await waitFor(page, () => {
        const box = document.querySelector('.float-popups [role="dialog"]')?.getBoundingClientRect();
        return box !== undefined && box.top >= 0 && box.top < 60;
      }, null, "the pop-up placed again");
      const top = await popup().evaluate((el) => el.getBoundingClientRect().top);
      expectEqual(Math.round(top), 8, "pop-up top");
      await page.keyboard.press("Escape");
      await page.setViewportSize({ width: 584, height: 480 });
    });

    await check("marks: respeak records the fake microphone, drops the trailing 。 and discards the clip", async () => {
      const word = blank("who", { type: "respeak", field: "v", default: "李雷" }, { type: "person" });
      await openCard(payload({ text: "问李雷", segments: [{ text: "问" }, word] }));
      await page.waitForTimeout(50);
      await page.locator('.review-draft [data-blank="who"]').click();
      await popup().getByRole("button", { name: "Say again" }).click();
      await waitFor(page, () => window.__calls.some((c) => c.cmd === "pelzan_discard_wav"), null, "the discarded clip", 20000);
      await waitFor(page, () => document.querySelector('[data-blank="who"]')?.textContent === "你好", null, "the heard word");
      expectEqual(await callsOf(page, "pelzan_discard_wav"), [{ path: "/tmp/pelzan-card-clip.wav" }], "discarded");
      const [request] = await callsOf(page, "transcribe_audio");
      expectEqual(request.request.initialPrompt, "问", "context prompt");
      await page.evaluate(() => {
        window.__calls.length = 0;
        window.__answers.transcribe_audio = { error: "recognition failed" };
      });
      await popup().getByRole("button", { name: "Say again" }).click();
      await waitFor(page, () => window.__calls.some((c) => c.cmd === "pelzan_discard_wav"), null, "the discarded failed clip", 20000);
      await waitFor(page, () => document.querySelector(".blank-note")?.textContent === "recognition failed", null, "the error note");
      await page.keyboard.press("Escape");
    });

    await check("feed-forward: ff-open sends the intent per context and lays the panel out below", async () => {
      await page.evaluate(() => (window.__calls.length = 0));
      const scenes = [{ id: "general", name: "General", promptType: "general", custom: false }];
      const ctx = { session: 7, sceneId: "general", scenes, appBundle: "com.apple.mail", below: true };
      await page.evaluate((c) => window.__deliver("ff-open", c), ctx);
      await page.evaluate((c) => window.__deliver("ff-open", c), ctx);
      await page.waitForTimeout(50);
      const updates = await callsOf(page, "pelzan_ff_update");
      expectEqual(updates.map((u) => [u.session, u.choice]), [
        [7, { feedforward: { tone: [0.25, 0.5], format: "paragraph" } }],
        [7, { feedforward: { tone: [0.25, 0.5], format: "paragraph" } }],
      ], "updates");
      if (!(updates[1].revision > updates[0].revision)) throw new Error(`revisions do not rise: ${JSON.stringify(updates)}`);
      expectEqual(await page.evaluate(() => document.querySelector(".float-root").dataset.below), "true", "below while a card shows");
      await page.evaluate(() => window.__deliver("ff-end", null));
    });

    await check("a card hold records into the card through the panel's event", async () => {
      await page.evaluate(() => {
        window.__answers.transcribe_audio = { text: "hello" };
        window.__answers.pelzan_card_revise = (args) => ({ success: true, text: `${args.draft} hello` });
      });
      await openCard(payload({ text: "say", raw: "say" }));
      await page.evaluate(() => window.__deliver("pelzan-card-hold", { state: "down", discard: false }));
      await page.waitForTimeout(1500);
      await page.evaluate(() => window.__deliver("pelzan-card-hold", { state: "up", discard: false }));
      await waitFor(page, () => document.querySelector('[data-testid="review-draft"]').textContent === "say hello", null, "the revised draft", 20000);
      const revise = await callsOf(page, "pelzan_card_revise");
      expectEqual(revise.map((r) => [r.speech, r.draft]), [["hello", "say"]], "revise calls");
      const saved = (await callsOf(page, "pelzan_save_wav")).length;
      expectEqual((await callsOf(page, "pelzan_discard_wav")).length, saved, "every stored clip discarded");
    });
  },
);
