// Entry of the pick window's page ("pick.html").
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { followStoredLanguage } from "../i18n";
import "../styles/pick.css";
import { PickApp } from "./PickApp";

followStoredLanguage();

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <PickApp />
  </StrictMode>,
);
