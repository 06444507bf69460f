import { ToastProvider } from "./components";
import { Shell } from "./shell/Shell";

/** The main window's root: the shell inside the toast queue. */
export function MainApp() {
  return (
    <ToastProvider>
      <Shell />
    </ToastProvider>
  );
}
