// Entry of the floating panel's page ("float.html").
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { followStoredLanguage } from "../i18n";
import "../bridge/event";
import "../styles/float.css";
import { FloatApp } from "./FloatApp";

followStoredLanguage();

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <FloatApp />
  </StrictMode>,
);
