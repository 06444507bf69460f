// Entry of the floating panel's page ("float.html").
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { followStoredLanguage } from "../i18n";
import "../bridge/event";
import { createLogger } from "../shared/logger";
import { applySurfaceBackdrop, suppressContextMenu } from "../voice";
import "../styles/float.css";
import { FloatApp } from "./FloatApp";
import { ReviewCard } from "./ReviewCard";

createLogger("FloatMain").debug("Float panel window starting...");
followStoredLanguage();
applySurfaceBackdrop();
suppressContextMenu();

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <FloatApp ReviewCard={ReviewCard} />
  </StrictMode>,
);
