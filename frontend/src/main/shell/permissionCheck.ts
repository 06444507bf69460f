/**
 * The shell's one-time microphone check after the onboarding: when the page may not use the
 * microphone, the permission prompt opens.
 */
import { createLogger, errorText } from "../../shared/logger";
import { checkAccessibility, queryMicPermission, requestMicPermission } from "../services/audio";

const log = createLogger("Permissions");

/** Runs the check; `openPrompt` opens the prompt (always as already denied here). */
export async function checkMicrophonePermission(openPrompt: (initialDenied: boolean) => void): Promise<void> {
  try {
    const [state] = await Promise.all([queryMicPermission(), checkAccessibility()]);
    log.info(`Microphone permission state: ${state}`);
    if (state === "prompt") {
      if (!(await requestMicPermission())) openPrompt(true);
    } else if (state === "denied") {
      openPrompt(true);
    }
  } catch (error) {
    log.warn(`Permission check failed: ${errorText(error)}`);
  }
}
