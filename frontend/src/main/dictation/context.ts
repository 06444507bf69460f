import { createContext, useContext } from "react";
import type { DictationController } from "./controller";

/** The page's dictation controller, for the views that drive it (the onboarding's practice). */
export const DictationContext = createContext<DictationController | null>(null);

export function useDictation(): DictationController | null {
  return useContext(DictationContext);
}
