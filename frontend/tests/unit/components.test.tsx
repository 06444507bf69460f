import { act, fireEvent, render, renderHook, screen } from "@testing-library/react";
import { useState } from "react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { i18n } from "../../src/i18n";
import {
  Collapsible,
  ConfirmDialog,
  Modal,
  SegmentedControl,
  Switch,
  ToastProvider,
  useToast,
  type ToastInput,
} from "../../src/main/components";
import { advance, setReducedMotion, useFakeClock } from "./timers";

beforeEach(() => {
  void i18n.changeLanguage("zh");
  useFakeClock();
  setReducedMotion(false);
});

describe("modal dialog", () => {
  it("closes on Escape and on the backdrop unless busy; clicks inside do not close", () => {
    const onClose = vi.fn();
    const { rerender } = render(
      <Modal open onClose={onClose} busy>
        <p>inside</p>
      </Modal>,
    );
    fireEvent.keyDown(document, { key: "Escape" });
    expect(onClose).not.toHaveBeenCalled();
    rerender(
      <Modal open onClose={onClose}>
        <p>inside</p>
      </Modal>,
    );
    fireEvent.click(screen.getByText("inside"));
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.keyDown(document, { key: "Escape" });
    fireEvent.click(document.querySelector(".pz-modal-layer")!);
    expect(onClose).toHaveBeenCalledTimes(2);
  });

  it("ignores a backdrop click without onClose", () => {
    render(
      <Modal open>
        <p>content</p>
      </Modal>,
    );
    fireEvent.click(document.querySelector(".pz-modal-layer")!);
    expect(screen.getByText("content")).toBeInTheDocument();
  });

  it("opens two frames after mounting, unmounts 140 ms after closing and returns the focus", () => {
    function Harness() {
      const [open, setOpen] = useState(false);
      return (
        <>
          <button onClick={() => setOpen(true)}>opener</button>
          <Modal open={open} onClose={() => setOpen(false)} labelledBy="t">
            <h2 id="t">Title</h2>
          </Modal>
        </>
      );
    }
    render(<Harness />);
    const opener = screen.getByText("opener");
    opener.focus();
    fireEvent.click(opener);
    const dialog = screen.getByRole("dialog");
    expect(dialog).toHaveAttribute("data-state", "closed");
    expect(dialog).toHaveAttribute("aria-modal", "true");
    advance(32);
    expect(dialog).toHaveAttribute("data-state", "open");
    (dialog as HTMLElement).tabIndex = -1;
    (dialog as HTMLElement).focus();
    fireEvent.keyDown(document, { key: "Escape" });
    advance(16);
    expect(opener).toHaveFocus();
    expect(screen.getByRole("dialog")).toHaveAttribute("data-state", "closed");
    advance(140);
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("shows and hides at once under reduced motion", () => {
    setReducedMotion(true);
    const { rerender } = render(<Modal open>x</Modal>);
    expect(screen.getByRole("dialog")).toHaveAttribute("data-state", "open");
    rerender(<Modal open={false}>x</Modal>);
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});

describe("confirmation dialog", () => {
  it("focuses cancel after a frame, disables both buttons while busy and colours danger", () => {
    const onConfirm = vi.fn();
    const onCancel = vi.fn();
    const { rerender } = render(
      <ConfirmDialog isOpen title="Delete?" message="Gone for good." variant="danger" onConfirm={onConfirm} onCancel={onCancel} />,
    );
    expect(screen.getByRole("alertdialog")).toHaveAccessibleDescription("Gone for good.");
    const cancel = screen.getByRole("button", { name: "取消" });
    advance(16);
    expect(cancel).toHaveFocus();
    expect(screen.getByRole("button", { name: "确认" })).toHaveAttribute("data-variant", "danger");
    fireEvent.click(screen.getByRole("button", { name: "确认" }));
    expect(onConfirm).toHaveBeenCalledTimes(1);
    rerender(<ConfirmDialog isOpen busy title="Delete?" onConfirm={onConfirm} onCancel={onCancel} />);
    expect(cancel).toBeDisabled();
    fireEvent.keyDown(document, { key: "Escape" });
    expect(onCancel).not.toHaveBeenCalled();
  });
});

function toastHarness() {
  return renderHook(() => useToast(), { wrapper: ToastProvider });
}

describe("toast queue", () => {
  it("keeps the four newest notices", () => {
    const { result } = toastHarness();
    act(() => {
      for (let i = 1; i <= 6; i++) result.current.showToast({ type: "info", title: `n${i}` });
    });
    expect(result.current.toasts.map((t) => t.title)).toEqual(["n3", "n4", "n5", "n6"]);
    expect(screen.getAllByRole("status")).toHaveLength(4);
  });

  it("shows a notice told again while it stands once, for its whole time from the second telling", () => {
    const { result } = toastHarness();
    const reload = { type: "warning", title: "sway", description: "The hold ended: sway reloaded." } satisfies ToastInput;
    let first = "";
    let second = "";
    act(() => {
      first = result.current.showToast(reload);
      result.current.showToast({ type: "info", title: "other" });
    });
    advance(3000);
    act(() => void (second = result.current.showToast({ ...reload })));
    expect(second).toBe(first);
    expect(result.current.toasts.map((t) => t.title)).toEqual(["sway", "other"]);
    expect(screen.getAllByText("The hold ended: sway reloaded.")).toHaveLength(1);
    advance(3199);
    expect(result.current.toasts.map((t) => [t.title, t.closing])).toEqual([["sway", false]]);
    advance(1);
    expect(result.current.toasts[0].closing).toBe(true);
    advance(150);
    // Once gone, the same notice stands again when told again.
    act(() => void result.current.showToast(reload));
    expect(result.current.toasts.map((t) => t.title)).toEqual(["sway"]);
    expect(result.current.toasts[0].id).not.toBe(first);
  });

  it("dismisses after 3200 ms and removes 150 ms later", () => {
    const { result } = toastHarness();
    act(() => void result.current.showToast({ type: "error", title: "failed" }));
    expect(screen.getByRole("alert")).toHaveTextContent("failed");
    advance(3199);
    expect(result.current.toasts[0].closing).toBe(false);
    advance(1);
    expect(result.current.toasts[0].closing).toBe(true);
    advance(150);
    expect(result.current.toasts).toEqual([]);
  });

  it("keeps a notice with an action 4800 ms, pauses under the pointer and restarts 3200 ms after it leaves", () => {
    const { result } = toastHarness();
    const action = { label: "Undo", onClick: vi.fn() };
    act(() => void result.current.showToast({ type: "success", title: "saved", action } satisfies ToastInput));
    advance(4700);
    const notice = screen.getByRole("status");
    fireEvent.mouseEnter(notice);
    advance(10_000);
    expect(result.current.toasts[0].closing).toBe(false);
    fireEvent.mouseLeave(notice);
    advance(3199);
    expect(result.current.toasts[0].closing).toBe(false);
    advance(1);
    expect(result.current.toasts[0].closing).toBe(true);
  });

  it("runs the action and dismisses; the close button dismisses", () => {
    const { result } = toastHarness();
    const onClick = vi.fn();
    act(() => {
      result.current.showToast({ type: "info", title: "a", action: { label: "Open", onClick } });
      result.current.showToast({ type: "info", title: "b" });
    });
    fireEvent.click(screen.getByRole("button", { name: "Open" }));
    fireEvent.click(screen.getAllByRole("button", { name: "Close" })[1]);
    expect(onClick).toHaveBeenCalledTimes(1);
    expect(result.current.toasts.map((t) => t.closing)).toEqual([true, true]);
    expect(result.current.toasts[0].id).toMatch(/^\d+-[0-9a-z]{7}$/);
  });

  it("refuses use outside the provider", () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    expect(() => renderHook(() => useToast())).toThrow("useToast must be used within a ToastProvider");
  });
});

describe("segmented control", () => {
  const options = [
    { id: "a", label: "A" },
    { id: "b", label: "B" },
    { id: "c", label: "C" },
    { id: "d", label: "D", disabled: true },
  ];

  function Harness({ initial, role }: { initial: string; role?: "group" | "tablist" }) {
    const [value, setValue] = useState(initial);
    return <SegmentedControl value={value} options={options} onChange={setValue} role={role} ariaLabel="letters" />;
  }

  it("wraps with the arrow keys over the enabled options and moves the focus", () => {
    render(<Harness initial="c" />);
    fireEvent.keyDown(screen.getByRole("group"), { key: "ArrowRight" });
    expect(screen.getByRole("button", { name: "A" })).toHaveAttribute("aria-pressed", "true");
    expect(screen.getByRole("button", { name: "A" })).toHaveFocus();
    fireEvent.keyDown(screen.getByRole("group"), { key: "ArrowLeft" });
    expect(screen.getByRole("button", { name: "C" })).toHaveAttribute("aria-pressed", "true");
  });

  it("does nothing when the value is not among the enabled options, and ignores the selected option's click", () => {
    const onChange = vi.fn();
    const { rerender } = render(<SegmentedControl value="d" options={options} onChange={onChange} />);
    fireEvent.keyDown(screen.getByRole("group"), { key: "ArrowRight" });
    rerender(<SegmentedControl value="a" options={options} onChange={onChange} />);
    fireEvent.click(screen.getByRole("button", { name: "A" }));
    fireEvent.click(screen.getByRole("button", { name: "D" }));
    expect(onChange).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole("button", { name: "B" }));
    expect(onChange).toHaveBeenCalledWith("b");
  });

  it("offers tabs with only the selected one reachable by Tab", () => {
    render(<Harness initial="b" role="tablist" />);
    const tabs = screen.getAllByRole("tab");
    expect(tabs.map((t) => t.getAttribute("tabindex"))).toEqual(["-1", "0", "-1", "-1"]);
    expect(screen.getByRole("tab", { name: "B" })).toHaveAttribute("aria-selected", "true");
  });
});

describe("switch and collapsible region", () => {
  it("flips on click unless disabled", () => {
    const onChange = vi.fn();
    const { rerender } = render(<Switch label="Autostart" on={false} onChange={onChange} />);
    fireEvent.click(screen.getByRole("switch", { name: "Autostart" }));
    expect(onChange).toHaveBeenCalledWith(true);
    rerender(<Switch label="Autostart" on disabled onChange={onChange} />);
    expect(screen.getByRole("switch")).toBeChecked();
    fireEvent.click(screen.getByRole("switch"));
    expect(onChange).toHaveBeenCalledTimes(1);
  });

  it("hides closed content from assistive technology and the keyboard", () => {
    render(
      <Collapsible open={false}>
        <button>hidden action</button>
      </Collapsible>,
    );
    const region = screen.getByText("hidden action").closest(".pz-collapsible")!;
    expect(region).toHaveAttribute("aria-hidden", "true");
    expect(region).toHaveAttribute("inert");
  });
});

describe("toasts under reduced motion", () => {
  it("leave at once when dismissed", () => {
    setReducedMotion(true);
    const { result } = toastHarness();
    act(() => void result.current.showToast({ type: "info", title: "x" }));
    advance(3200);
    expect(result.current.toasts).toEqual([]);
  });
});
