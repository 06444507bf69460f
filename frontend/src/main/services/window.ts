/** The main window's own window operations, through the framework's window module. */
import { invoke } from "../../bridge/core";
import { createLogger, errorText } from "../../shared/logger";

const log = createLogger("Window");
const MAIN = { label: "main" };

function call(cmd: string): Promise<unknown> {
  return invoke(`plugin:window|${cmd}`, MAIN);
}

function logged(what: string, run: () => Promise<unknown>): Promise<void> {
  return run().then(
    () => undefined,
    (error) => log.warn(`${what} failed: ${errorText(error)}`),
  );
}

export const minimizeWindow = () => logged("minimize", () => call("minimize"));

/** Restores a maximised window, maximises any other. */
export const toggleMaximizeWindow = () =>
  logged("maximize", async () => call((await call("is_maximized")) === true ? "unmaximize" : "maximize"));

/** Asks the window to close; the native side hides the main window to the tray. */
export const closeWindow = () => logged("close", () => call("close"));

export const startDraggingWindow = () => logged("start dragging", () => call("start_dragging"));
