/// <reference types="vitest/config" />
import { createHash } from "node:crypto";
import { availableParallelism } from "node:os";
import { resolve } from "node:path";
import { defineConfig, type Plugin } from "vite";
import react from "@vitejs/plugin-react";

// The pages show one platform's form of their texts and views. It is fixed when the front end is
// built, never read from the user agent (which names the desktop the webview runs on).
const platform = process.env.PELZAN_PLATFORM ?? "windows";
// The product's web address printed on the share pictures; a build setting, left out when empty.
const webAddress = process.env.PELZAN_WEB_ADDRESS ?? "";

/**
 * Content-security policy of the three pages. Scripts come only from the application's own origin;
 * styles from the origin plus, by digest, the inline style block a page carries (the pick page's);
 * pictures from the origin and data URLs (the start-up loader's logo, the empty page icon); the
 * monospace font is bundled, so fonts come from the origin too. Nothing is ever fetched from
 * another host. Injected at build time, after Vite has written its tags, so that the development
 * server (whose client needs inline scripts) keeps working.
 */
function pageSecurityPolicy(): Plugin {
  return {
    name: "pelzan-page-security-policy",
    apply: "build",
    transformIndexHtml: {
      order: "post",
      handler(html) {
        const styleHashes = [...html.matchAll(/<style>([\s\S]*?)<\/style>/g)].map(
          (m) => `'sha256-${createHash("sha256").update(m[1], "utf8").digest("base64")}'`,
        );
        const policy = [
          "default-src 'self'",
          "script-src 'self'",
          ["style-src 'self'", ...styleHashes].join(" "),
          "img-src 'self' data: blob:",
          "font-src 'self'",
          "media-src 'self' blob:",
          "connect-src 'self'",
          "object-src 'none'",
          "base-uri 'self'",
          "form-action 'self'",
        ].join("; ");
        return {
          html,
          tags: [
            {
              tag: "meta",
              attrs: { "http-equiv": "Content-Security-Policy", content: policy },
              injectTo: "head-prepend",
            },
          ],
        };
      },
    },
  };
}

function isSharedByAllPages(id: string): boolean {
  const path = id.replace(/\\/g, "/");
  if (path.endsWith(".css")) return false;
  return (
    path.includes("/node_modules/") ||
    path.includes("/src/i18n/") ||
    path.endsWith("/src/platform.ts") ||
    path.endsWith("/src/bridge/transport.ts")
  );
}

export default defineConfig({
  plugins: [react(), pageSecurityPolicy()],
  define: {
    __PELZAN_PLATFORM__: JSON.stringify(platform),
    __PELZAN_WEB_ADDRESS__: JSON.stringify(webAddress),
  },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    // Fonts and pictures stay files of the asset store rather than data URLs in the stylesheets.
    assetsInlineLimit: 0,
    rolldownOptions: {
      input: {
        main: resolve(import.meta.dirname, "index.html"),
        float: resolve(import.meta.dirname, "float.html"),
        pick: resolve(import.meta.dirname, "pick.html"),
      },
      output: {
        // The shared chunks of the pages: "i18n" (interface library, texts, the lazy bridge
        // wrappers) for all three; "core" (commands) and "event" (events), which the pick page
        // loads only on first use; "marks" (shared support of the main window and the panel).
        codeSplitting: {
          groups: [
            { name: "i18n", test: (id: string) => isSharedByAllPages(id), priority: 30 },
            { name: "core", test: /[\\/]src[\\/]bridge[\\/]core\.ts$/, priority: 20 },
            { name: "event", test: /[\\/]src[\\/]bridge[\\/]event\.ts$/, priority: 20 },
            { name: "marks", test: /[\\/]src[\\/]shared[\\/]/, priority: 10 },
            // "motion": shape motion, window fitting and clip capture of the panel and the pick page.
            { name: "motion", test: /[\\/]src[\\/]voice[\\/]/, priority: 10 },
          ],
        },
      },
    },
  },
  test: {
    environment: "jsdom",
    include: ["tests/unit/**/*.test.{ts,tsx}"],
    setupFiles: ["tests/unit/setup.ts"],
    // The files of a worker run one after another in one jsdom window with one copy of the modules:
    // starting jsdom and loading React and the texts again for every file took most of the time. So
    // a test leaves the page as it found it: stubs through stubProperty or vi.spyOn, portals and
    // elements it added removed, and the modules' page-long state (language, desktop session,
    // caches) put back by the setup file.
    isolate: false,
    restoreMocks: true,
    // Generous: the first test of a file loads React and the texts, slow on a loaded machine.
    testTimeout: 30000,
    // A worker for every processor: Vitest leaves one free by default, which on two processors
    // runs the files one at a time while much of each file's time goes to starting jsdom.
    maxWorkers: availableParallelism(),
  },
});
