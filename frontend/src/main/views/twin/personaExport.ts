/**
 * Exports of the VBTI card: drawing on a canvas, PNG encoding, saving through the save dialog and
 * the native writer, and copying the poster to the clipboard.
 */
import { digitalTwinSaveCardPng } from "../../../shared/commands";
import { saveFileDialog } from "../../services/dialog";
import { downloadBlob } from "../../services/download";
import { AVATAR_SIZE, drawAvatar, drawPoster, POSTER_HEIGHT, POSTER_WIDTH, type DrawAssets, type DrawContext } from "./posterDrawing";
import type { CardData, CardLang } from "./vbti";

declare const __PELZAN_WEB_ADDRESS__: string;

/** The product's web address printed on the card (a build setting; empty leaves it out). */
export const WEB_ADDRESS = typeof __PELZAN_WEB_ADDRESS__ === "string" ? __PELZAN_WEB_ADDRESS__ : "";
export const WORDMARK_URL = "/pelzan-wordmark.svg";

/** The type pictures the build carries, by code (under /vbti/, named by the code in lower case). */
export const VBTI_PICTURES: ReadonlySet<string> = new Set([
  "TSAR", "WHYY", "TLDR", "UNDO", "YAPP", "NOCT", "CNEN", "PRMT", "MILD", "THXS", "SPEC", "VIBE", "WENY", "LOOP", "MUTE",
]);
export const pictureUrl = (code: string): string | null => (VBTI_PICTURES.has(code) ? `/vbti/${code.toLowerCase()}.svg` : null);

export const posterFileName = (code: string) => `Pelzan-VBTI-${code}-3x4.png`;
export const avatarFileName = (code: string) => `Pelzan-VBTI-${code}-1x1.png`;

export const PNG_FILTER = { name: "PNG Image", extensions: ["png"] };

function canvas2d(width: number, height: number): { canvas: HTMLCanvasElement; context: CanvasRenderingContext2D } {
  const canvas = document.createElement("canvas");
  canvas.width = width;
  canvas.height = height;
  let context: CanvasRenderingContext2D | null = null;
  try {
    context = canvas.getContext("2d");
  } catch {
    context = null;
  }
  if (!context) throw new Error("Canvas 2D context unavailable");
  return { canvas, context };
}

/** Loads a picture of the asset store; null when it cannot be loaded. */
export function loadPicture(url: string | null): Promise<HTMLImageElement | null> {
  if (url === null) return Promise.resolve(null);
  return new Promise((resolve) => {
    const image = new Image();
    image.decoding = "async";
    image.onload = () => resolve(image.naturalWidth > 0 ? image : null);
    image.onerror = () => resolve(null);
    image.src = url;
  });
}

async function assetsFor(card: CardData): Promise<DrawAssets> {
  const fonts = (document as Document & { fonts?: { ready?: Promise<unknown> } }).fonts;
  const [picture, wordmark] = await Promise.all([loadPicture(pictureUrl(card.meta.code)), loadPicture(WORDMARK_URL), fonts?.ready]);
  return {
    picture,
    wordmark,
    address: WEB_ADDRESS,
    scratch: (w, h) => {
      try {
        return canvas2d(w, h) as { canvas: CanvasImageSource; context: DrawContext };
      } catch {
        return null;
      }
    },
  };
}

export async function renderPoster(card: CardData, showRealQuote: boolean): Promise<HTMLCanvasElement> {
  const { canvas, context } = canvas2d(POSTER_WIDTH, POSTER_HEIGHT);
  drawPoster(context, card, showRealQuote, await assetsFor(card));
  return canvas;
}

export async function renderAvatar(card: CardData): Promise<HTMLCanvasElement> {
  const { canvas, context } = canvas2d(AVATAR_SIZE, AVATAR_SIZE);
  drawAvatar(context, card, await assetsFor(card));
  return canvas;
}

/** The canvas as PNG in Base64, without the data-URL prefix. */
export function pngBase64(canvas: HTMLCanvasElement): string {
  const url = canvas.toDataURL("image/png");
  const comma = url.indexOf(",");
  return comma >= 0 ? url.slice(comma + 1) : url;
}

export function pngBlob(canvas: HTMLCanvasElement): Promise<Blob> {
  return new Promise((resolve, reject) => {
    canvas.toBlob((blob) => (blob ? resolve(blob) : reject(new Error("Failed to encode PNG blob"))), "image/png");
  });
}

function base64Blob(base64: string): Blob {
  const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
  return new Blob([bytes], { type: "image/png" });
}

/**
 * Saves the PNG where the user picks: the save dialog with the default name, then the native
 * writer. A cancelled dialog answers "cancelled"; a failing native write is passed on (the file
 * was not written). Only when the save dialog itself cannot be opened is the PNG handed to the
 * page's download instead.
 */
export async function savePng(base64: string, fileName: string): Promise<"saved" | "cancelled"> {
  let path: string | null;
  try {
    path = await saveFileDialog({ defaultPath: fileName, filters: [PNG_FILTER] });
  } catch {
    downloadBlob(base64Blob(base64), fileName);
    return "saved";
  }
  if (path === null) return "cancelled";
  await digitalTwinSaveCardPng(path, base64);
  return "saved";
}

export const IMAGE_CLIPBOARD_UNAVAILABLE: Record<CardLang, string> = {
  en: "Image clipboard unavailable",
  zh: "当前系统剪贴板不支持直接写入图片",
};

export function imageClipboardAvailable(): boolean {
  if (typeof ClipboardItem !== "function" || typeof navigator.clipboard?.write !== "function") return false;
  const supports = (ClipboardItem as unknown as { supports?: (type: string) => boolean }).supports;
  return typeof supports === "function" ? supports("image/png") : true;
}

/** Draws the poster and puts it on the clipboard as an "image/png" item. */
export async function copyPoster(card: CardData, showRealQuote: boolean): Promise<void> {
  if (!imageClipboardAvailable()) throw new Error(IMAGE_CLIPBOARD_UNAVAILABLE[card.lang]);
  // The item is written at once with the picture still pending, so the write stays inside the click.
  const blob = renderPoster(card, showRealQuote).then(pngBlob);
  await navigator.clipboard.write([new ClipboardItem({ "image/png": blob })]);
}
