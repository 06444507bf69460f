import { act, fireEvent, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { i18n } from "../../src/i18n";
import { downloadAndInstall, formatMegabytes, releaseNotesFor } from "../../src/main/services/updater";
import { AboutView, UpdateDialog } from "../../src/main/views";
import { DOWNLOAD_START_DELAY_MS, RESET_AFTER_CLOSE_MS } from "../../src/main/views/UpdateDialog";
import { FakeNative } from "../support/fakeNative";
import { advance, useFakeClock } from "./timers";

const MIB = 1_048_576;
const ANSWER = {
  version: "2.1.0",
  currentVersion: "2.0.0",
  date: "2026-12-01",
  notes: "中文说明\n---\nEnglish notes",
  url: "https://updates.example/pelzan-2.1.0.exe",
  signature: "c2lnbmF0dXJl",
};
const INFO = {
  version: "2.1.0",
  currentVersion: "2.0.0",
  date: "2026-12-01",
  body: ANSWER.notes,
  downloadUrl: ANSWER.url,
  signature: ANSWER.signature,
};

async function flush(): Promise<void> {
  await act(async () => {
    for (let i = 0; i < 30; i++) await Promise.resolve();
  });
}

function native(check: unknown = ANSWER) {
  const fake = new FakeNative().install();
  fake.on("log_from_frontend", null).on("get_app_version", "2.0.0").on("check_for_updates_v2", check).on("cancel_download_v2", null);
  return fake;
}
const logLines = (fake: FakeNative) => fake.callsOf("log_from_frontend").map((c) => `${c.args.level} ${c.args.message}`);

beforeEach(async () => {
  await act(async () => void (await i18n.changeLanguage("en")));
});

describe("update client", () => {
  it.each([
    ["a Chinese interface shows the first part", "a\n---\nb", "zh-CN", "a"],
    ["an English interface shows the second part", " a \n---\n b ", "en", "b"],
    ["two separators are shown whole", "a\n---\nb\n---\nc", "en", "a\n---\nb\n---\nc"],
    ["no separator is shown whole", "only notes", "zh", "only notes"],
  ])("release notes: %s", (_what, notes, language, shown) => {
    expect(releaseNotesFor(notes, language)).toBe(shown);
  });

  it.each([
    [0, ""],
    [-5, ""],
    [MIB * 1.25, "1.3 MB"],
  ])("formats %d bytes as %j", (bytes, text) => expect(formatMegabytes(bytes)).toBe(text));

  it("downloads with the checked url and signature, hands on progress and writes its log lines", async () => {
    const fake = native();
    const install = fake.deferred("download_and_install_update_v2");
    const seen: unknown[] = [];
    const done = downloadAndInstall((p) => seen.push(p), "en");
    await flush();
    expect(install.pendingArgs).toEqual([{ url: ANSWER.url, signature: ANSWER.signature }]);
    fake.deliver("download-progress", { downloaded: 10, totalSize: 100, progress: 10 });
    install.resolve(null);
    await done;
    expect(seen).toEqual([{ downloaded: 10, totalSize: 100, progress: 10 }]);
    expect(fake.subscriptions.size).toBe(0);
    expect(logLines(fake)).toEqual([
      "info [updater] [Updater] Starting download and install (V2)...",
      "info [updater] [Updater] Checking for updates (V2)...",
      "info [updater] [Updater] Update available: 2.0.0 -> 2.1.0",
      `info [updater] [Updater] Download URL: ${ANSWER.url}`,
      "info [updater] [Updater] Version: 2.1.0",
      "info [updater] [Updater] Download and install complete",
    ]);
  });

  it.each([
    ["no update", null, "No update available", "warn [updater] [Updater] No update available or no download URL"],
    ["no signature", { ...ANSWER, signature: "" }, "Missing download URL or signature", null],
  ])("with %s it fails before downloading", async (_what, check, message, warning) => {
    const fake = native(check);
    fake.on("download_and_install_update_v2", null);
    await expect(downloadAndInstall(() => {}, "en")).rejects.toThrow(message);
    expect(fake.callsOf("download_and_install_update_v2")).toHaveLength(0);
    const lines = logLines(fake);
    if (warning) expect(lines).toContain(warning);
    expect(lines).toContain(`error [updater] [Updater] Failed to download and install update: ${message}`);
  });

  it("a failed install unsubscribes and passes the error on", async () => {
    const fake = native();
    fake.fail("download_and_install_update_v2", "UPDATE_SIGNATURE_INVALID");
    await expect(downloadAndInstall(() => {}, "en")).rejects.toBe("UPDATE_SIGNATURE_INVALID");
    expect(fake.subscriptions.size).toBe(0);
    expect(logLines(fake)).toContain("error [updater] [Updater] Failed to download and install update: UPDATE_SIGNATURE_INVALID");
  });
});

describe("update dialog", () => {
  function mountDialog(info: typeof INFO | null) {
    const onClose = vi.fn();
    const view = render(<UpdateDialog isOpen onClose={onClose} versionInfo={info} />);
    return { onClose, view };
  }
  const bar = () => screen.getByRole("progressbar").firstElementChild as HTMLElement;

  it("downloads with progress, and a cancel returns to Install now without the cancellation error", async () => {
    useFakeClock();
    const fake = native();
    const install = fake.deferred("download_and_install_update_v2");
    const { onClose } = mountDialog(INFO);
    await flush();
    expect(screen.getByText("Current: 2.0.0, Latest: 2.1.0")).toBeInTheDocument();
    expect(screen.getByText("English notes")).toBeInTheDocument();

    fireEvent.click(screen.getByRole("button", { name: "Install now" }));
    expect(screen.getByText(/Downloading…/)).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: "Close" })).toBeNull();
    await flush();
    expect(fake.callsOf("check_for_updates_v2")).toHaveLength(0);
    advance(DOWNLOAD_START_DELAY_MS);
    await flush();
    expect(install.waiting).toBe(1);

    await act(async () => void fake.deliver("download-progress", { downloaded: 5 * MIB, totalSize: 0, progress: 0 }));
    expect(screen.getByText("Downloading… 5.0 MB")).toBeInTheDocument();
    expect(screen.getByText("Downloaded 5.0 MB")).toBeInTheDocument();
    expect(bar().style.width).toBe("2%");
    await act(async () => void fake.deliver("download-progress", { downloaded: 5 * MIB, totalSize: 20 * MIB, progress: 25 }));
    expect(screen.getByText("Downloading… 25%")).toBeInTheDocument();
    expect(screen.getByText("5.0 MB / 20.0 MB")).toBeInTheDocument();
    expect(bar().style.width).toBe("25%");

    // Not dismissable while downloading.
    fireEvent.keyDown(document, { key: "Escape" });
    expect(onClose).not.toHaveBeenCalled();

    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    await flush();
    expect(fake.callsOf("cancel_download_v2")).toHaveLength(1);
    expect(screen.getByRole("button", { name: "Install now" })).toBeInTheDocument();
    await act(async () => install.reject("Download cancelled"));
    await flush();
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.getByRole("button", { name: "Install now" })).toBeInTheDocument();
    expect(logLines(fake)).toContain("info [updater] [UpdateDialog] Download cancelled by user, ignoring error");
  });

  it("a failed download shows its text; Try again checks and closes when nothing is newer", async () => {
    useFakeClock();
    const fake = native(null);
    fake.fail("download_and_install_update_v2", "UPDATE_DIGEST_MISMATCH");
    fake.on("check_for_updates_v2", ANSWER);
    const { onClose } = mountDialog(INFO);
    fireEvent.click(screen.getByRole("button", { name: "Install now" }));
    advance(DOWNLOAD_START_DELAY_MS);
    await flush();
    expect(screen.getByRole("alert")).toHaveTextContent("UPDATE_DIGEST_MISMATCH");

    const check = fake.deferred("check_for_updates_v2");
    fireEvent.click(screen.getByRole("button", { name: "Try again" }));
    expect(screen.getByText("Checking…")).toBeInTheDocument();
    await flush();
    await act(async () => check.resolve(null));
    await flush();
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it("opened without information and no update: only the spinner, then it closes", async () => {
    const fake = native(null);
    const check = fake.deferred("check_for_updates_v2");
    const { onClose } = mountDialog(null);
    expect(screen.getByText("Checking…")).toBeInTheDocument();
    expect(screen.queryByText("New version available")).toBeNull();
    await flush();
    await act(async () => check.resolve(null));
    await flush();
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(screen.queryByText("New version available")).toBeNull();
  });

  it("opened without information finds the version; closing forgets it after 160 ms", async () => {
    useFakeClock();
    native();
    const onClose = vi.fn();
    const view = render(<UpdateDialog isOpen onClose={onClose} versionInfo={null} />);
    await flush();
    expect(screen.getByText("Current: 2.0.0, Latest: 2.1.0")).toBeInTheDocument();
    view.rerender(<UpdateDialog isOpen={false} onClose={onClose} versionInfo={null} />);
    advance(RESET_AFTER_CLOSE_MS);
    await flush();
    view.rerender(<UpdateDialog isOpen onClose={onClose} versionInfo={null} />);
    expect(screen.getByText("Checking…")).toBeInTheDocument();
  });
});

describe("About page", () => {
  it("shows the version, and a check finding a version opens the dialog and reports it", async () => {
    const fake = native();
    const found = vi.fn();
    render(<AboutView onUpdateAvailable={found} />);
    expect(screen.getByText("Current version v...")).toBeInTheDocument();
    await flush();
    expect(screen.getByText("Current version v2.0.0")).toBeInTheDocument();
    expect(document.querySelector("img.pz-about-logo")).toHaveAttribute("src", "/logo.png");
    expect(screen.getByText("Pelzan", { selector: "strong" })).toBeInTheDocument();

    const check = fake.deferred("check_for_updates_v2");
    fireEvent.click(screen.getByRole("button", { name: "Check for updates" }));
    await flush();
    expect(screen.getByRole("button", { name: "Checking…" })).toBeDisabled();
    expect(check.pendingArgs).toEqual([{ language: "en" }]);
    await act(async () => check.resolve(ANSWER));
    await flush();
    expect(found).toHaveBeenCalledWith(INFO);
    expect(screen.getByRole("dialog")).toHaveTextContent("Current: 2.0.0, Latest: 2.1.0");
    expect(screen.getByRole("button", { name: "Check for updates" })).toBeEnabled();
  });

  it.each([
    ["no update", null, "Already on the latest version"],
    ["a failure", "UPDATE_NETWORK: offline", "Failed to check for updates, please try again later"],
  ])("with %s shows its status line", async (_what, answer, text) => {
    const fake = native(answer);
    if (typeof answer === "string") fake.fail("check_for_updates_v2", answer);
    vi.spyOn(console, "error").mockImplementation(() => {});
    render(<AboutView onUpdateAvailable={() => {}} />);
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "Check for updates" }));
    await flush();
    expect(screen.getByRole("status")).toHaveTextContent(text);
  });

  it("a failed version query shows unknown", async () => {
    const fake = native();
    fake.fail("get_app_version", "boom");
    render(<AboutView onUpdateAvailable={() => {}} />);
    await flush();
    expect(screen.getByText("Current version vunknown")).toBeInTheDocument();
  });
});
