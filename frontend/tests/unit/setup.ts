import "@testing-library/jest-dom/vitest";
import { cleanup } from "@testing-library/react";
import { afterEach, beforeEach, vi } from "vitest";
import { i18n } from "../../src/i18n";
import { setDesktopSession } from "../../src/main/desktopSession";
import { resetTriggerDisplayCache } from "../../src/main/onboarding/triggerDisplay";
import { invalidateHistoryCache } from "../../src/main/services/history";
import { removeFakeNative } from "../support/fakeNative";
import { restoreStubbedProperties } from "../support/stubs";

// The test files of a worker share one window and one copy of the page's modules: every test
// starts from the page as a fresh load has it.

beforeEach(() => {
  // Loading the texts stores the detected language; no test starts with it stored.
  localStorage.clear();
});

afterEach(async () => {
  cleanup();
  removeFakeNative();
  localStorage.clear();
  vi.useRealTimers();
  restoreStubbedProperties();
  // Flags the views set on the root element for the page's life (keyboard mode).
  for (const key of Object.keys(document.documentElement.dataset)) delete document.documentElement.dataset[key];
  // What the page keeps for its life: the desktop session the native side told, the trigger
  // preferences and the history read once, and the language (back to the one it started in).
  setDesktopSession(null);
  resetTriggerDisplayCache();
  invalidateHistoryCache();
  const startLanguage = i18n.options.lng;
  if (startLanguage && i18n.language !== startLanguage) await i18n.changeLanguage(startLanguage);
});
