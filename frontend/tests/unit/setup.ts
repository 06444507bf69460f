import "@testing-library/jest-dom/vitest";
import { cleanup } from "@testing-library/react";
import { afterEach, vi } from "vitest";
import { removeFakeNative } from "../support/fakeNative";

afterEach(() => {
  cleanup();
  removeFakeNative();
  localStorage.clear();
  vi.useRealTimers();
});
