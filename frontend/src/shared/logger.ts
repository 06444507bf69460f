/**
 * Front-end logging: every line goes to the page console with its bracketed tag and to the native
 * log through `log_from_frontend`. A failed send is ignored.
 */
import { invoke } from "../bridge/core";

export type LogLevel = "info" | "debug" | "warn" | "error" | "trace";

export interface Logger {
  info(message: string): void;
  debug(message: string): void;
  warn(message: string): void;
  error(message: string): void;
  trace(message: string): void;
}

const consoleFor: Record<LogLevel, (...args: unknown[]) => void> = {
  info: (...a) => console.info(...a),
  debug: (...a) => console.debug(...a),
  warn: (...a) => console.warn(...a),
  error: (...a) => console.error(...a),
  trace: (...a) => console.debug(...a),
};

function write(tag: string, level: LogLevel, message: string): void {
  const tagged = `[${tag}] ${message}`;
  consoleFor[level](level === "trace" ? `[${tag}] [TRACE] ${message}` : tagged);
  invoke("log_from_frontend", { level, message: tagged }).catch(() => {});
}

export function createLogger(tag: string): Logger {
  return {
    info: (m) => write(tag, "info", m),
    debug: (m) => write(tag, "debug", m),
    warn: (m) => write(tag, "warn", m),
    error: (m) => write(tag, "error", m),
    trace: (m) => write(tag, "trace", m),
  };
}

/** The text of a rejected command or a thrown error, for log lines and views. */
export function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  if (error && typeof error === "object" && "message" in error) {
    const message = (error as { message: unknown }).message;
    if (typeof message === "string") return message;
  }
  try {
    return JSON.stringify(error) ?? String(error);
  } catch {
    return String(error);
  }
}
