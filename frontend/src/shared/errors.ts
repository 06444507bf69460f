/** Error codes the views compare command errors with. */
export const POLISH_CANCELLED = "POLISH_CANCELLED";
export const ASK_FAILED = "ASK_FAILED";
export const MODE_NEEDS_LLM = "MODE_NEEDS_LLM";

/**
 * The start of the delivery's error for a paste that no application took. The text is left on the
 * clipboard, and the native side tells so on the floating panel, which then hides itself.
 */
export const PASTE_NOT_TAKEN = "No application took the paste";

/** True when a failed delivery's error says that nothing took the paste. */
export function isPasteNotTaken(error: string): boolean {
  return error.startsWith(PASTE_NOT_TAKEN);
}

/** True when a polish error says that no language model is configured. */
export function isLlmUnconfigured(error: string): boolean {
  const lower = error.toLowerCase();
  return lower.includes("llm 未配置") || lower.includes("llm not configured") || lower.includes("未找到 provider");
}

/** What the account entry does for an account status: show the record, or ask to sign in. */
export function accountAction(status: { loggedIn?: boolean } | null | undefined): "record" | "signin" {
  return status?.loggedIn === true ? "record" : "signin";
}
