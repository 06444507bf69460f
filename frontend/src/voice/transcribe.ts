/**
 * Recognising a clip recorded in the page: the clip is stored as a temporary WAV file by the
 * native side, transcribed with the scene's recognition model, and the file is deleted again
 * whatever the outcome. The answer's text is trimmed (empty when absent).
 */
export type InvokeFn = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

export interface ClipTranscription {
  sceneId: string;
  bytes: Uint8Array;
  /** Omitted from the request when empty. */
  initialPrompt?: string;
}

export async function transcribeClip(invoke: InvokeFn, clip: ClipTranscription): Promise<string> {
  const path = await invoke<string>("pelzan_save_wav", { data: Array.from(clip.bytes) });
  try {
    const request: Record<string, unknown> = { sceneId: clip.sceneId, audioPath: path };
    if (clip.initialPrompt) request.initialPrompt = clip.initialPrompt;
    const result = await invoke<{ text?: unknown } | null>("transcribe_audio", { request });
    return typeof result?.text === "string" ? result.text.trim() : "";
  } finally {
    invoke("pelzan_discard_wav", { path }).catch(() => {});
  }
}
