/**
 * Drawing of the VBTI share pictures: the 1260 × 1680 poster and the 1080 × 1080 avatar. The
 * drawing only needs a 2D context (and, for the type picture, a way to make a scratch canvas), so
 * the geometry can be checked with a recording context.
 */
import type { CardData } from "./vbti";

export const POSTER_WIDTH = 1260;
export const POSTER_HEIGHT = 1680;
export const AVATAR_SIZE = 1080;

export const SANS = '"Inter", "Noto Sans CJK SC", "PingFang SC", "Microsoft YaHei", system-ui, sans-serif';
export const SERIF = '"Noto Serif CJK SC", "Source Han Serif SC", "Songti SC", "SimSun", Georgia, serif';
export const MONO = '"JetBrains Mono", ui-monospace, "DejaVu Sans Mono", monospace';

export const INK = "#14161a";
export const GREY = "#8c929d";
export const QUOTE_GREY = "#626770";
export const TEAL = "#0f766e";
export const RED = "#d93829";
const RULE = "rgba(20, 22, 26, 0.085)";
const LEFT = 72;
const RIGHT = 1188;

/** Rows of the dot mark, top to bottom (1 = filled). */
export const DOT_MARK = ["1110111", "1010101", "1110111", "0001010", "1110101", "1011010", "1110111"];

/** The part of a 2D context the drawing uses. */
export type DrawContext = Pick<
  CanvasRenderingContext2D,
  | "fillStyle"
  | "font"
  | "textAlign"
  | "textBaseline"
  | "globalCompositeOperation"
  | "filter"
  | "fillRect"
  | "fillText"
  | "measureText"
  | "drawImage"
  | "beginPath"
  | "roundRect"
  | "fill"
  | "save"
  | "restore"
  | "createRadialGradient"
>;

export interface DrawAssets {
  /** The type's picture, or null when there is none or it failed to load. */
  picture: CanvasImageSource | null;
  /** The product wordmark, or null (the product name is drawn instead). */
  wordmark: CanvasImageSource | null;
  /** The product's web address; nothing is drawn when empty. */
  address: string;
  /** Makes a scratch canvas for the faded picture square. */
  scratch?: (width: number, height: number) => { canvas: CanvasImageSource; context: DrawContext } | null;
}

/**
 * Wraps text into lines no wider than the limit, walking it by code points; when text remains at
 * the line limit the last line is shortened (keeping one character) until it fits with "…".
 */
export function wrapLines(text: string, maxWidth: number, maxLines: number, measure: (s: string) => number): string[] {
  const chars = Array.from(text);
  const lines: string[] = [];
  let line = "";
  let truncated = false;
  for (const ch of chars) {
    if (line !== "" && measure(line + ch) > maxWidth) {
      lines.push(line);
      line = "";
      if (lines.length >= maxLines) {
        truncated = true;
        break;
      }
    }
    line += ch;
  }
  if (!truncated && line !== "") lines.push(line);
  if (truncated && lines.length > 0) {
    const last = Array.from(lines[lines.length - 1]);
    while (last.length > 1 && measure(`${last.join("")}…`) > maxWidth) last.pop();
    lines[lines.length - 1] = `${last.join("")}…`;
  }
  return lines;
}

const measurer = (ctx: DrawContext) => (s: string) => ctx.measureText(s).width;

function rule(ctx: DrawContext, y: number): void {
  ctx.fillStyle = RULE;
  ctx.fillRect(LEFT, y, RIGHT - LEFT, 2);
}

/** The type's picture fitted into a white square, lifted a little, faded to white at its edge, multiplied onto the page. */
function drawPictureSquare(ctx: DrawContext, assets: DrawAssets, x: number, y: number, d: number): void {
  const picture = assets.picture;
  if (!picture) return;
  const scratch = assets.scratch?.(d, d);
  if (!scratch) return;
  const s = scratch.context;
  s.fillStyle = "#ffffff";
  s.fillRect(0, 0, d, d);
  const size = pictureSize(picture);
  if (size.width > 0 && size.height > 0) {
    const scale = Math.min(d / size.width, d / size.height);
    const w = size.width * scale;
    const h = size.height * scale;
    s.filter = "brightness(1.05) contrast(1.04)";
    s.drawImage(picture, (d - w) / 2, (d - h) / 2, w, h);
    s.filter = "none";
  }
  const fade = s.createRadialGradient(d / 2, d / 2, 0.34 * d, d / 2, d / 2, 0.5 * d);
  fade.addColorStop(0, "rgba(255, 255, 255, 0)");
  fade.addColorStop(1, "rgba(255, 255, 255, 1)");
  s.fillStyle = fade;
  s.fillRect(0, 0, d, d);
  ctx.save();
  ctx.globalCompositeOperation = "multiply";
  ctx.drawImage(scratch.canvas, x, y, d, d);
  ctx.restore();
}

function pictureSize(picture: CanvasImageSource): { width: number; height: number } {
  const p = picture as { naturalWidth?: number; naturalHeight?: number; width?: unknown; height?: unknown };
  const width = p.naturalWidth || (typeof p.width === "number" ? p.width : 0);
  const height = p.naturalHeight || (typeof p.height === "number" ? p.height : 0);
  return { width, height };
}

export function drawPoster(ctx: DrawContext, card: CardData, showRealQuote: boolean, assets: DrawAssets): void {
  const measure = measurer(ctx);
  const code = card.meta.code;
  const drawReal = showRealQuote && card.realQuote !== "";
  ctx.fillStyle = "#ffffff";
  ctx.fillRect(0, 0, POSTER_WIDTH, POSTER_HEIGHT);

  // 1. Header.
  ctx.textBaseline = "middle";
  ctx.textAlign = "left";
  ctx.font = `${card.meta.rare ? 700 : 600} 30px ${MONO}`;
  ctx.fillStyle = card.meta.rare ? TEAL : GREY;
  ctx.fillText(card.headLeft, LEFT, 76);
  ctx.textAlign = "right";
  ctx.font = `700 30px ${SANS}`;
  ctx.fillStyle = card.accent;
  ctx.fillText(card.purityText, RIGHT, 76);
  rule(ctx, 114);

  // 2. Picture block.
  const d = drawReal ? 990 : 1040;
  ctx.textAlign = "center";
  ctx.font = `900 410px ${SANS}`;
  ctx.fillStyle = "rgba(20, 22, 26, 0.038)";
  ctx.fillText(code, 630, 128 + d / 2 - 40);
  drawPictureSquare(ctx, assets, (POSTER_WIDTH - d) / 2, 128, d);

  // 3. Title line and camp pill.
  const m = 128 + d + 18;
  rule(ctx, m);
  const h = m + 72;
  ctx.textAlign = "left";
  ctx.textBaseline = "alphabetic";
  ctx.fillStyle = INK;
  ctx.font = `900 84px ${SANS}`;
  ctx.fillText(code, LEFT, h);
  const codeWidth = measure(code);
  ctx.font = `900 64px ${SERIF}`;
  ctx.fillText(card.title, LEFT + codeWidth + 26, h);
  ctx.font = `600 30px ${SANS}`;
  const pillWidth = measure(card.camp) + 52;
  const pillX = RIGHT - pillWidth;
  const pillY = h - 44;
  ctx.fillStyle = card.pill;
  ctx.beginPath();
  ctx.roundRect(pillX, pillY, pillWidth, 54, 27);
  ctx.fill();
  ctx.fillStyle = card.accent;
  ctx.textAlign = "center";
  ctx.textBaseline = "middle";
  ctx.fillText(card.camp, pillX + pillWidth / 2, pillY + 27);

  // 4. Quote.
  ctx.textAlign = "left";
  ctx.textBaseline = "top";
  ctx.font = `700 48px ${SERIF}`;
  ctx.fillStyle = INK;
  const quoteLines = wrapLines(card.quote, 1116, 2, measure);
  quoteLines.forEach((line, i) => ctx.fillText(line, LEFT, h + 34 + i * 64));
  const quoteEnd = h + 34 + quoteLines.length * 64;

  // 5. Real quote.
  if (drawReal) {
    const y = Math.min(quoteEnd + 8, 1460);
    ctx.fillStyle = RED;
    ctx.fillRect(LEFT, y + 4, 6, 32);
    ctx.font = `500 30px ${SANS}`;
    ctx.fillStyle = QUOTE_GREY;
    const [line] = wrapLines(card.realQuote, 1092, 1, measure);
    if (line) ctx.fillText(line, 94, y);
  }

  // 6. Footer.
  rule(ctx, 1528);
  const middle = 1570 + 34;
  let addressX = 262;
  ctx.textAlign = "left";
  ctx.textBaseline = "middle";
  if (assets.wordmark) {
    ctx.drawImage(assets.wordmark, LEFT, 1570, 238, 68);
    addressX = LEFT + 238 + 26;
  } else {
    ctx.font = `700 44px ${SANS}`;
    ctx.fillStyle = INK;
    ctx.fillText("Pelzan", LEFT, middle);
  }
  if (assets.address !== "") {
    ctx.font = `500 30px ${MONO}`;
    ctx.fillStyle = GREY;
    ctx.fillText(assets.address, addressX, middle);
  }
  drawDotMark(ctx, RIGHT - 84, 1562);
}

export function drawDotMark(ctx: DrawContext, x: number, y: number, cell = 12, dot = 10): void {
  ctx.fillStyle = INK;
  const inset = (cell - dot) / 2;
  DOT_MARK.forEach((row, r) => {
    Array.from(row).forEach((bit, c) => {
      if (bit === "1") ctx.fillRect(x + c * cell + inset, y + r * cell + inset, dot, dot);
    });
  });
}

export function drawAvatar(ctx: DrawContext, card: CardData, assets: DrawAssets): void {
  const code = card.meta.code;
  ctx.fillStyle = "#ffffff";
  ctx.fillRect(0, 0, AVATAR_SIZE, AVATAR_SIZE);
  ctx.textAlign = "center";
  ctx.textBaseline = "middle";
  ctx.font = `900 340px ${SANS}`;
  ctx.fillStyle = "rgba(20, 22, 26, 0.04)";
  ctx.fillText(code, 540, 520);
  drawPictureSquare(ctx, assets, 90, 102, 900);
  ctx.textBaseline = "top";
  ctx.textAlign = "left";
  ctx.font = `600 28px ${MONO}`;
  ctx.fillStyle = GREY;
  ctx.fillText(`VBTI · ${code}`, 56, 52);
  ctx.textAlign = "right";
  ctx.font = `700 28px ${SANS}`;
  ctx.fillStyle = card.accent;
  ctx.fillText(card.title, 1024, 52);
}
