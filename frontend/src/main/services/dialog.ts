/** The framework dialog plugin's file dialogs. */
import { invoke } from "../../bridge/core";

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface SaveDialogOptions {
  defaultPath?: string;
  filters?: DialogFilter[];
  title?: string;
}

/** Answers the chosen path, or null when the user cancelled. */
export async function saveFileDialog(options: SaveDialogOptions): Promise<string | null> {
  const path = await invoke<string | null>("plugin:dialog|save", { options });
  return typeof path === "string" && path !== "" ? path : null;
}

export interface OpenDialogOptions {
  defaultPath?: string;
  filters?: DialogFilter[];
  title?: string;
  directory?: boolean;
  multiple?: boolean;
}

/** Answers the chosen path (or paths with `multiple`), or null when the user cancelled. */
export function openFileDialog(options: OpenDialogOptions): Promise<string | string[] | null> {
  return invoke<string | string[] | null>("plugin:dialog|open", { options });
}
