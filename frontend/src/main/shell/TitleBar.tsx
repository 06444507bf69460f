/** The title bar: a window drag region with the minimise, maximise and close buttons at its right. */
import { Minus, Square, X } from "lucide-react";
import type { MouseEvent } from "react";
import { useTranslation } from "react-i18next";
import { closeWindow, minimizeWindow, startDraggingWindow, toggleMaximizeWindow } from "../services/window";

export function TitleBar() {
  const { t } = useTranslation();
  const onMouseDown = (event: MouseEvent<HTMLElement>) => {
    if (event.button !== 0 || (event.target as HTMLElement).closest("button")) return;
    void startDraggingWindow();
  };
  return (
    <header className="pz-titlebar" data-drag-region="true" onMouseDown={onMouseDown}>
      <div className="pz-titlebar-controls" role="group" aria-label={t("window.controls")}>
        <button type="button" className="pz-titlebar-button" aria-label={t("window.handleMinimize")} title={t("window.handleMinimize")} onClick={() => void minimizeWindow()}>
          <Minus size={14} aria-hidden="true" />
        </button>
        <button type="button" className="pz-titlebar-button" aria-label={t("window.handleMaximize")} title={t("window.handleMaximize")} onClick={() => void toggleMaximizeWindow()}>
          <Square size={12} aria-hidden="true" />
        </button>
        <button type="button" className="pz-titlebar-button" data-kind="close" aria-label={t("window.handleClose")} title={t("window.handleClose")} onClick={() => void closeWindow()}>
          <X size={14} aria-hidden="true" />
        </button>
      </div>
    </header>
  );
}
