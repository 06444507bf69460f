/**
 * The platform whose form the pages show. It is chosen when the front end is built
 * (PELZAN_PLATFORM, "windows" by default) and never read from the user agent.
 */
declare const __PELZAN_PLATFORM__: string;

export type Platform = "windows" | "macos" | "linux";

function builtPlatform(): Platform {
  const value = typeof __PELZAN_PLATFORM__ === "string" ? __PELZAN_PLATFORM__ : "windows";
  return value === "macos" || value === "linux" ? value : "windows";
}

export const PLATFORM: Platform = builtPlatform();
export const IS_WINDOWS = PLATFORM === "windows";
export const IS_MAC = PLATFORM === "macos";
