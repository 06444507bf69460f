/**
 * A set of event subscriptions that ends together. A registration that completes after the set was
 * closed (the page unmounted meanwhile) is released at once, so nothing stays subscribed by mistake.
 */
import { listen, type EventHandler, type UnlistenFn } from "../bridge/event";
import { errorText, type Logger } from "../shared/logger";

export class Subscriptions {
  private closed = false;
  private readonly stops: (() => void)[] = [];

  constructor(private readonly log: Logger) {}

  get isClosed(): boolean {
    return this.closed;
  }

  /** Subscribes to a native or page event (target {kind: "Any"}). */
  listen<T>(event: string, handler: EventHandler<T>): void {
    this.adopt(listen<T>(event, handler), event);
  }

  /** Takes over a registration made elsewhere; a failed one is logged. */
  adopt(registration: Promise<UnlistenFn>, event: string): void {
    registration.then(
      (stop) => {
        if (this.closed) stop();
        else this.stops.push(stop);
      },
      (error) => this.log.warn(`listen ${event} failed: ${errorText(error)}`),
    );
  }

  /** Subscribes to an event of the page's window. */
  onWindow(type: string, handler: (event: Event) => void, target: EventTarget = window): void {
    if (this.closed) return;
    target.addEventListener(type, handler);
    this.stops.push(() => target.removeEventListener(type, handler));
  }

  /** Runs a clean-up when the set closes. */
  onClose(stop: () => void): void {
    if (this.closed) stop();
    else this.stops.push(stop);
  }

  close(): void {
    if (this.closed) return;
    this.closed = true;
    for (const stop of this.stops.splice(0)) {
      try {
        stop();
      } catch {
        // One failing clean-up must not keep the others from running.
      }
    }
  }
}

export type { UnlistenFn };
