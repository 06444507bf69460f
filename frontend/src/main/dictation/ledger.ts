/**
 * The session ledger: hands out dictation session numbers (1, 2, 3 …) and kills every session
 * issued so far with one cancel. Every asynchronous step of a dictation checks `isLive` before it
 * touches the panel, the target application or the history.
 */
export class SessionLedger {
  private issued = 0;
  private cancelledUpTo = 0;

  begin(): number {
    this.issued += 1;
    return this.issued;
  }

  cancel(): void {
    this.cancelledUpTo = this.issued;
  }

  isLive(session: unknown): boolean {
    return typeof session === "number" && session > this.cancelledUpTo && session <= this.issued;
  }

  get last(): number {
    return this.issued;
  }
}
