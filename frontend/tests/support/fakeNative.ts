/**
 * A fake native side for the unit tests: it takes the place of the object the native window injects
 * (window.__PELZAN_BRIDGE__), answers commands from a table, keeps the event subscriptions the
 * pages make through the event plugin, and records every call in order.
 */
import { BRIDGE_GLOBAL, type NativeBridge } from "../../src/bridge/transport";

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

export type Answer = (args: Record<string, unknown>) => unknown;

/** The calls of a deferred command, each waiting until the test settles it. */
export interface Deferred {
  /** How many calls are waiting, oldest first. */
  readonly waiting: number;
  /** The arguments of the waiting calls, oldest first. */
  readonly pendingArgs: Record<string, unknown>[];
  /** Answers the oldest waiting call with the value. */
  resolve(value?: unknown): void;
  /** Fails the oldest waiting call with the native error value. */
  reject(error: unknown): void;
}

interface Subscription {
  eventId: number;
  event: string;
  target: { kind: string; label?: string };
  handler: number;
}

export class FakeNative {
  readonly calls: Call[] = [];
  readonly subscriptions = new Map<number, Subscription>();
  private readonly answers = new Map<string, Answer>();
  private nextEventId = 100;
  readonly bridge: NativeBridge;

  constructor(readonly label = "main") {
    const self = this;
    this.bridge = {
      label,
      invoke(cmd, args) {
        return self.handle(cmd, args);
      },
    };
  }

  /** Installs the fake in the page's window; returns it for chaining. */
  install(): this {
    (window as unknown as Record<string, unknown>)[BRIDGE_GLOBAL] = this.bridge;
    return this;
  }

  /** Answers a command with a value, or with what a function returns (a thrown value rejects). */
  on(cmd: string, answer: Answer): this;
  on(cmd: string, value: unknown): this;
  on(cmd: string, answer: unknown): this {
    this.answers.set(cmd, typeof answer === "function" ? (answer as Answer) : () => answer);
    return this;
  }

  /**
   * Makes a command wait: every call stays pending until the test settles it through the handle
   * (oldest first). Settling with no call waiting throws, so a test cannot answer a call that never
   * came.
   */
  deferred(cmd: string): Deferred {
    const queue: { args: Record<string, unknown>; resolve: (v: unknown) => void; reject: (e: unknown) => void }[] = [];
    this.answers.set(cmd, (args) => new Promise((resolve, reject) => queue.push({ args, resolve, reject })));
    const oldest = () => {
      const call = queue.shift();
      if (!call) throw new Error(`no call of ${cmd} is waiting`);
      return call;
    };
    return {
      get waiting() {
        return queue.length;
      },
      get pendingArgs() {
        return queue.map((c) => c.args);
      },
      resolve: (value) => oldest().resolve(value),
      reject: (error) => oldest().reject(error),
    };
  }

  /** Makes a command reject with the given native error value. */
  fail(cmd: string, error: unknown): this {
    this.answers.set(cmd, () => {
      throw error;
    });
    return this;
  }

  callsOf(cmd: string): Call[] {
    return this.calls.filter((c) => c.cmd === cmd);
  }

  commandNames(): string[] {
    return this.calls.map((c) => c.cmd);
  }

  /** Delivers a native event to the page's matching subscribers; answers how many got it. */
  deliver(event: string, payload: unknown): number {
    let delivered = 0;
    for (const sub of [...this.subscriptions.values()]) {
      if (sub.event !== event) continue;
      if (sub.target.kind === "AnyLabel" && sub.target.label !== this.label) continue;
      delivered++;
      this.bridge.runCallback?.(sub.handler, { event, id: sub.eventId, payload });
    }
    return delivered;
  }

  private async handle(cmd: string, args: Record<string, unknown>): Promise<unknown> {
    this.calls.push({ cmd, args });
    await Promise.resolve();
    switch (cmd) {
      case "plugin:event|listen": {
        const eventId = this.nextEventId++;
        this.subscriptions.set(eventId, {
          eventId,
          event: String(args.event),
          target: args.target as Subscription["target"],
          handler: Number(args.handler),
        });
        return eventId;
      }
      case "plugin:event|unlisten":
        this.subscriptions.delete(Number(args.eventId));
        return null;
      case "plugin:event|emit":
        this.deliver(String(args.event), args.payload);
        return null;
      case "plugin:event|emit_to": {
        const target = args.target as { kind: string; label?: string };
        if (target.kind !== "AnyLabel" || target.label === this.label) this.deliver(String(args.event), args.payload);
        return null;
      }
    }
    const answer = this.answers.get(cmd);
    if (!answer) throw `unknown command ${cmd}`;
    return answer(args);
  }
}

export function removeFakeNative(): void {
  delete (window as unknown as Record<string, unknown>)[BRIDGE_GLOBAL];
}
