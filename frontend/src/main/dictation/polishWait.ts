/**
 * The wait for one polish call: a time limit after which the unpolished text is used, and an
 * earlier point at which the user is offered the unpolished text. It settles exactly once.
 */

export const POLISH_LIMIT_MS = 4500;
export const POLISH_OFFER_MS = 1500;

export type PolishOutcome<T> =
  | { kind: "result"; value: T }
  | { kind: "failed"; error: unknown }
  | { kind: "timeout" }
  | { kind: "original" }
  | { kind: "cancelled" };

export interface PolishWait<T> {
  readonly done: Promise<PolishOutcome<T>>;
  /** The user chose the unpolished text. */
  useOriginal(): void;
  cancel(): void;
}

export interface PolishWaitOptions {
  limitMs?: number;
  offerMs?: number;
  /** Runs once at the offer point when the wait has not settled by then. */
  onOffer?: () => void;
  now?: () => number;
}

export function startPolishWait<T>(call: () => Promise<T>, options: PolishWaitOptions = {}): PolishWait<T> {
  const limitMs = options.limitMs ?? POLISH_LIMIT_MS;
  const offerMs = options.offerMs ?? POLISH_OFFER_MS;
  const now = options.now ?? (() => performance.now());
  const started = now();
  let settled = false;
  let resolveDone: (outcome: PolishOutcome<T>) => void = () => {};
  const done = new Promise<PolishOutcome<T>>((resolve) => (resolveDone = resolve));

  const settle = (outcome: PolishOutcome<T>) => {
    if (settled) return;
    settled = true;
    clearTimeout(limitTimer);
    clearTimeout(offerTimer);
    resolveDone(outcome);
  };
  // A late answer is a timeout even when the page's timers ran late (a hidden window's page may be
  // throttled), so the limit holds by the clock, not only by the timer.
  const lateAware = (outcome: PolishOutcome<T>) => settle(now() - started >= limitMs ? { kind: "timeout" } : outcome);

  const limitTimer = setTimeout(() => settle({ kind: "timeout" }), limitMs);
  const offerTimer = setTimeout(() => {
    if (!settled && now() - started < limitMs) options.onOffer?.();
  }, offerMs);

  let pending: Promise<T>;
  try {
    pending = call();
  } catch (error) {
    pending = Promise.reject(error);
  }
  pending.then(
    (value) => lateAware({ kind: "result", value }),
    (error) => lateAware({ kind: "failed", error }),
  );

  return {
    done,
    useOriginal: () => settle({ kind: "original" }),
    cancel: () => settle({ kind: "cancelled" }),
  };
}
