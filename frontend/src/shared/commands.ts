/**
 * The native commands that the main window and the floating panel both use, one operation per
 * command. Each shapes its argument object exactly as the native side reads it and answers the
 * command's result; errors reach the caller unchanged unless stated.
 */
import { invoke } from "../bridge/core";
import { errorText } from "./logger";

/**
 * Whether a command failed because its subsystem is not part of this build: the native side
 * then answers "{name}: not available in this build".
 */
export const notInThisBuild = (error: unknown) => errorText(error).endsWith(": not available in this build");

/** The preferences record (`pelzan-settings.json`); the views read the keys they know. */
export type PelzanSettings = Record<string, unknown>;

export const getSettings = () => invoke<PelzanSettings>("pelzan_get_settings");
export const setSettings = (settings: PelzanSettings) =>
  invoke<PelzanSettings>("pelzan_set_settings", { settings });
export const fnUsageType = () => invoke<unknown>("pelzan_fn_usage_type");
export const openKeyboardSettings = () => invoke<unknown>("pelzan_open_keyboard_settings");
export const notifyUpdate = (title: string, body: string) =>
  invoke<boolean>("pelzan_notify_update", { title, body });
export const resetApp = () => invoke<unknown>("pelzan_reset_app");

export interface PolishRequest {
  sceneId: string;
  text: string;
  prompt?: string | null;
  stream?: number;
  mode: string;
}

export function polishWithBlanks<T = unknown>(request: PolishRequest): Promise<T> {
  const args: Record<string, unknown> = {
    sceneId: request.sceneId,
    text: request.text,
    prompt: request.prompt ?? null,
  };
  if (request.stream !== undefined) args.stream = request.stream;
  args.mode = request.mode;
  return invoke<T>("pelzan_polish_with_blanks", args);
}

/** Cancels streamed polish output up to a session; does nothing without one, never fails. */
export async function polishStreamCancel(upto?: number): Promise<void> {
  if (upto === undefined) return;
  try {
    await invoke("pelzan_polish_stream_cancel", { upto });
  } catch {
    // The stream may already have ended.
  }
}

export interface BlankRewriteRequest {
  sceneId: string;
  segments: unknown;
  values: unknown;
  blankId: string;
  prompt?: string | null;
}

export const blankRewrite = <T = unknown>(r: BlankRewriteRequest) =>
  invoke<T>("pelzan_blank_rewrite", {
    sceneId: r.sceneId,
    segments: r.segments,
    values: r.values,
    blankId: r.blankId,
    prompt: r.prompt ?? null,
  });

export const cardRevise = <T = unknown>(speech: string, draft: string, target: unknown, caret: unknown) =>
  invoke<T>("pelzan_card_revise", { speech, draft, target, caret });
export const cardTone = <T = unknown>(draft: string, tone: string) =>
  invoke<T>("pelzan_card_tone", { draft, tone });
export const metrics = <T = unknown>() => invoke<T>("pelzan_metrics");

export const memoryList = <T = unknown>(kind?: string | null, query?: string | null) =>
  invoke<T>("pelzan_memory_list", { kind: kind ?? null, query: query ?? null });
export const memoryUpdate = <T = unknown>(id: string, patch: Record<string, unknown>) =>
  invoke<T>("pelzan_memory_update", { id, patch });
export const memoryDelete = (id: string) => invoke<unknown>("pelzan_memory_delete", { id });
export const memoryAdd = <T = unknown>(kind: string, text: string) =>
  invoke<T>("pelzan_memory_add", { kind, text, note: null });
export const lexiconImport = <T = unknown>(path: string) => invoke<T>("pelzan_lexicon_import", { path });

export const authStatus = <T = unknown>() => invoke<T>("pelzan_auth_status");
export const me = <T = unknown>() => invoke<T>("pelzan_me");
export const authStart = <T = unknown>(email: string) => invoke<T>("pelzan_auth_start", { email });
export const authVerify = <T = unknown>(email: string, code: string) =>
  invoke<T>("pelzan_auth_verify", { email, code });
export const logout = () => invoke<unknown>("pelzan_logout");
export const inviteLink = <T = unknown>(english: boolean) => invoke<T>("pelzan_invite_link", { english });
export const desktopLoginUrl = () => invoke<string>("pelzan_desktop_login_url");
export const syncNow = <T = unknown>() => invoke<T>("pelzan_sync_now");

export const digitalTwinGet = <T = unknown>() => invoke<T>("pelzan_digital_twin_get");
export const digitalTwinGenerate = <T = unknown>(lang: string) => invoke<T>("pelzan_digital_twin_generate", { lang });
export const digitalTwinChat = <T = unknown>(messages: readonly { role: string; content: string }[], lang: string) =>
  invoke<T>("pelzan_digital_twin_chat", { messages, lang });
export const digitalTwinSaveCardPng = (path: string, pngBase64: string) =>
  invoke<string>("pelzan_digital_twin_save_card_png", { path, pngBase64 });

export const connectorsList = <T = unknown>() => invoke<T>("pelzan_connectors_list");
export const connectorConnect = <T = unknown>(id: string, config: Record<string, string>, secrets: Record<string, string>) =>
  invoke<T>("pelzan_connector_connect", { id, config, secrets });
export const connectorRefresh = <T = unknown>(id: string) => invoke<T>("pelzan_connector_refresh", { id });
export const connectorDisconnect = <T = unknown>(id: string) => invoke<T>("pelzan_connector_disconnect", { id });
export const connectorMcpConnect = <T = unknown>(id: string) => invoke<T>("pelzan_connector_mcp_connect", { id });
export const connectorMcpCancel = (id: string) => invoke<unknown>("pelzan_connector_mcp_cancel", { id });

export const contextGet = <T = unknown>() => invoke<T>("pelzan_context_get");
export const contextSave = <T = unknown>(graph: unknown) => invoke<T>("pelzan_context_save", { graph });

export const agentStatus = <T = unknown>() => invoke<T>("pelzan_agent_status");
export const agentResolveIntent = <T = unknown>(req: unknown) =>
  invoke<T>("pelzan_agent_resolve_intent", { req });
export const agentDispatch = <T = unknown>(req: unknown) => invoke<T>("pelzan_agent_dispatch", { req });
export const agentMcpSetup = <T = unknown>(enable: boolean) =>
  invoke<T>("pelzan_agent_mcp_setup", { req: { enable } });
export const agentCardOpen = () => invoke<unknown>("pelzan_agent_card_open");
export const agentCardClose = () => invoke<unknown>("pelzan_agent_card_close");

/** Whether a trackpad is present; false whenever the key-hook plugin fails. */
export async function hasTrackpad(): Promise<boolean> {
  try {
    return (await invoke<boolean>("plugin:keyhook|has_trackpad")) === true;
  } catch {
    return false;
  }
}

export const setTriggerPaused = (paused: boolean) =>
  invoke<unknown>("plugin:keyhook|set_trigger_paused", { paused });
