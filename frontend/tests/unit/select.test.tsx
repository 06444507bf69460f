import { act, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { i18n } from "../../src/i18n";
import { Modal, Select, SELECT_TRANSITION_MS, type SelectOption } from "../../src/main/components";
import { advance, setReducedMotion, useFakeClock } from "./timers";

const OPTIONS: SelectOption[] = [
  { id: "a", name: "Alpha" },
  { id: "b", name: "Beta" },
  { id: "c", name: "Gamma" },
];

function Harness({ initial, onChange, placeholder }: { initial: string; onChange?: (id: string) => void; placeholder?: string }) {
  const [value, setValue] = useState(initial);
  return (
    <div>
      <button type="button">outside</button>
      <Select
        value={value}
        options={OPTIONS}
        placeholder={placeholder}
        ariaLabel="Letter"
        onChange={(id) => {
          setValue(id);
          onChange?.(id);
        }}
      />
    </div>
  );
}

const button = () => screen.getByRole("button", { name: "Letter" });
const option = (name: string) => screen.getByRole("option", { name });

function open() {
  fireEvent.click(button());
  advance(16);
}

beforeEach(() => {
  void i18n.changeLanguage("en");
  useFakeClock();
  setReducedMotion(false);
});

describe("drop-down select", () => {
  it("shows the placeholder or Select… for an unknown value and keeps the focus on the button when opened", () => {
    const { unmount } = render(<Harness initial="zzz" placeholder="Pick one" />);
    expect(button()).toHaveTextContent("Pick one");
    expect(button().querySelector('[data-placeholder="true"]')).not.toBeNull();
    unmount();

    render(<Harness initial="zzz" />);
    expect(button()).toHaveTextContent("Select…");
    expect(button()).toHaveAttribute("aria-haspopup", "listbox");
    button().focus();
    open();
    expect(screen.getByRole("listbox")).toBeInTheDocument();
    expect(button()).toHaveFocus();
    expect(button()).toHaveAttribute("aria-expanded", "true");
    // No option is selected, so none is in the tab order.
    expect(screen.getAllByRole("option").map((o) => o.tabIndex)).toEqual([-1, -1, -1]);
  });

  it("moves the focus to the selected option on the next frame and walks the list with wrapping arrows, Home and End", () => {
    render(<Harness initial="b" />);
    expect(button()).toHaveTextContent("Beta");
    button().focus();
    fireEvent.keyDown(button(), { key: "ArrowDown" });
    expect(option("Beta")).not.toHaveFocus();
    advance(16);
    expect(option("Beta")).toHaveFocus();
    expect(option("Beta")).toHaveAttribute("aria-selected", "true");
    expect(screen.getAllByRole("option").map((o) => o.tabIndex)).toEqual([-1, 0, -1]);
    expect(option("Beta").querySelector(".pz-select-check")).not.toBeNull();
    expect(option("Alpha").querySelector(".pz-select-check")).toBeNull();

    fireEvent.keyDown(option("Beta"), { key: "ArrowUp" });
    expect(option("Alpha")).toHaveFocus();
    fireEvent.keyDown(option("Alpha"), { key: "ArrowUp" });
    expect(option("Gamma")).toHaveFocus();
    fireEvent.keyDown(option("Gamma"), { key: "ArrowDown" });
    expect(option("Alpha")).toHaveFocus();
    fireEvent.keyDown(option("Alpha"), { key: "End" });
    expect(option("Gamma")).toHaveFocus();
    fireEvent.keyDown(option("Gamma"), { key: "Home" });
    expect(option("Alpha")).toHaveFocus();
  });

  it("closes on Escape with the focus back on the button, unmounting the list after the transition", () => {
    render(<Harness initial="a" />);
    open();
    expect(option("Alpha")).toHaveFocus();
    fireEvent.keyDown(option("Alpha"), { key: "Escape" });
    expect(button()).toHaveFocus();
    expect(button()).toHaveAttribute("aria-expanded", "false");
    expect(screen.getByRole("listbox")).toHaveAttribute("data-state", "closed");
    advance(SELECT_TRANSITION_MS);
    expect(screen.queryByRole("listbox")).toBeNull();
  });

  it("closes on a press outside and when the focus leaves; a click toggles", () => {
    render(<Harness initial="a" />);
    open();
    // The list stands at the end of the body; a press on it is not outside.
    fireEvent.pointerDown(option("Beta"));
    expect(button()).toHaveAttribute("aria-expanded", "true");
    fireEvent.pointerDown(screen.getByRole("button", { name: "outside" }));
    expect(button()).toHaveAttribute("aria-expanded", "false");

    open();
    expect(button()).toHaveAttribute("aria-expanded", "true");
    act(() => screen.getByRole("button", { name: "outside" }).focus());
    expect(button()).toHaveAttribute("aria-expanded", "false");

    open();
    fireEvent.click(button());
    expect(button()).toHaveAttribute("aria-expanded", "false");

    // Tab from the list closes it from the button, so the focus moves on from the control.
    open();
    expect(option("Alpha")).toHaveFocus();
    fireEvent.keyDown(option("Alpha"), { key: "Tab" });
    expect(button()).toHaveFocus();
    expect(button()).toHaveAttribute("aria-expanded", "false");
  });

  it("chooses with a click or Enter, calls onChange and returns the focus to the button", () => {
    const onChange = vi.fn();
    render(<Harness initial="a" onChange={onChange} />);
    open();
    fireEvent.click(option("Gamma"));
    expect(onChange).toHaveBeenLastCalledWith("c");
    expect(button()).toHaveTextContent("Gamma");
    expect(button()).toHaveFocus();

    advance(SELECT_TRANSITION_MS);
    open();
    fireEvent.keyDown(option("Gamma"), { key: "ArrowUp" });
    fireEvent.keyDown(option("Beta"), { key: "Enter" });
    expect(onChange).toHaveBeenLastCalledWith("b");
    expect(button()).toHaveFocus();
    expect(button()).toHaveAttribute("aria-expanded", "false");
  });

  it("does not open while disabled", () => {
    render(<Select value="a" options={OPTIONS} disabled ariaLabel="Letter" onChange={() => {}} />);
    fireEvent.click(button());
    fireEvent.keyDown(button(), { key: "ArrowDown" });
    advance(16);
    expect(screen.queryByRole("listbox")).toBeNull();
  });
});

describe("drop-down select inside a dialog", () => {
  it("closes only its list on Escape, leaving the dialog open", () => {
    const onClose = vi.fn();
    render(
      <Modal open onClose={onClose}>
        <Harness initial="a" />
      </Modal>,
    );
    open();
    expect(option("Alpha")).toHaveFocus();
    fireEvent.keyDown(option("Alpha"), { key: "Escape" });
    expect(button()).toHaveFocus();
    expect(button()).toHaveAttribute("aria-expanded", "false");
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.keyDown(button(), { key: "Escape" });
    expect(onClose).toHaveBeenCalledTimes(1);
  });
});
