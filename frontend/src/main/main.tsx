// Entry of the main window's page ("index.html").
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "../i18n";
import "../styles/main.css";
import { MainApp } from "./MainApp";
import { initPerformanceCaches } from "./services/performance";

// The speed statistics are fetched before the shell mounts; a failure leaves the caches empty.
void initPerformanceCaches();

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <MainApp />
  </StrictMode>,
);
