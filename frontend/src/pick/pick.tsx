// Entry of the pick window's page ("pick.html").
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { followStoredLanguage } from "../i18n";
import { applySurfaceBackdrop, suppressContextMenu } from "../voice";
import "../styles/pick.css";
import { PickApp } from "./PickApp";

followStoredLanguage();
applySurfaceBackdrop();
suppressContextMenu();

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <PickApp />
  </StrictMode>,
);
