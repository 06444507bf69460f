/**
 * The background work of a review card that holds its send wait: card dictation being recognised
 * and blank rewrites waiting for their debounce or running. The card reads the flags before a
 * confirm, and the owner of the work tells it with `changed()` when a flag drops, so that a waiting
 * confirm can go on. The blank marks and card dictation set these; until they run, all stay false.
 */
export class CardWork {
  dictationBusy = false;
  rewritePending = false;
  rewriteRunning = false;
  /** Counts utterances spoken into the card; a new payload advances it. */
  utterance = 0;
  private readonly listeners = new Set<() => void>();

  /** Runs the pending rewrite at once instead of after its debounce. */
  runPendingRewrite: () => void = () => {};
  /** Drops pending rewrites and makes a running one's answer stale. */
  cancelRewrites: () => void = () => {
    this.rewritePending = false;
  };
  /** Stops card dictation and drops what it still has queued. */
  stopDictation: () => void = () => {};

  get rewriteBusy(): boolean {
    return this.rewritePending || this.rewriteRunning;
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  changed(): void {
    for (const listener of [...this.listeners]) listener();
  }
}
