/**
 * The one recording player of the main window: at most one history recording plays at a time.
 * Starting one stops the one playing; stopping pauses, releases the temporary object address and
 * clears the state; the end of the recording stops it by itself.
 */
import { useSyncExternalStore } from "react";

type Listener = () => void;

export class RecordingPlayer {
  private audio: HTMLAudioElement | null = null;
  private url: string | null = null;
  private current: string | null = null;
  private token = 0;
  private readonly listeners = new Set<Listener>();

  /** The history id whose recording plays (or loads), or null. */
  get playing(): string | null {
    return this.current;
  }

  subscribe = (listener: Listener): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  private notify(): void {
    for (const listener of [...this.listeners]) listener();
  }

  private element(): HTMLAudioElement {
    if (!this.audio) {
      this.audio = new Audio();
      this.audio.addEventListener("ended", () => this.stop());
    }
    return this.audio;
  }

  /**
   * Plays a recording; rejects (after stopping) when it cannot be fetched or played. A start that
   * is stopped or replaced before it plays answers quietly.
   */
  async play(historyId: string, fetchAudio: () => Promise<Blob>): Promise<void> {
    this.stop();
    const token = ++this.token;
    this.current = historyId;
    this.notify();
    try {
      const blob = await fetchAudio();
      if (token !== this.token) return;
      const audio = this.element();
      this.url = URL.createObjectURL(blob);
      audio.src = this.url;
      await audio.play();
    } catch (error) {
      // Stopped or replaced meanwhile: the interrupted start is no failure.
      if (token !== this.token) return;
      this.stop();
      throw error;
    }
  }

  stop(): void {
    this.token++;
    if (this.audio) {
      try {
        this.audio.pause();
      } catch {
        // Nothing was playing.
      }
      this.audio.removeAttribute("src");
    }
    if (this.url) {
      URL.revokeObjectURL(this.url);
      this.url = null;
    }
    if (this.current !== null) {
      this.current = null;
      this.notify();
    }
  }
}

export const recordingPlayer = new RecordingPlayer();

/** The history id playing in the window's player. */
export function usePlayingRecording(player: RecordingPlayer = recordingPlayer): string | null {
  return useSyncExternalStore(player.subscribe, () => player.playing);
}
