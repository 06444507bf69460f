/**
 * Dragging the floating panel by its status area. A press with the primary button captures the
 * pointer and reads the window's origin; moves count once the pointer is 3 px from where it was
 * pressed, and then place the window (one placement in flight, only the latest position waiting).
 * Every press ends with one placement at the release point, when there is one, and exactly one
 * `save_float_panel_position`, click or drag alike.
 */
import { useCallback, useRef, type PointerEvent as ReactPointerEvent } from "react";
import { invoke } from "../bridge/core";
import { errorText, type Logger } from "../shared/logger";

export const DRAG_THRESHOLD_PX = 3;

interface Point {
  x: number;
  y: number;
}

interface Press {
  pointerId: number;
  target: Element;
  start: Point;
  origin: Promise<Point | null>;
  moved: boolean;
  latest: Point | null;
  pump: Promise<void> | null;
}

/** The window's outer position in logical pixels. */
async function readOrigin(): Promise<Point> {
  const [position, scale] = await Promise.all([
    invoke<{ x: number; y: number }>("plugin:window|outer_position"),
    invoke<number>("plugin:window|scale_factor"),
  ]);
  const factor = typeof scale === "number" && scale > 0 ? scale : 1;
  return { x: position.x / factor, y: position.y / factor };
}

export interface PanelDrag {
  onPointerDown(event: ReactPointerEvent<HTMLElement>): void;
  onPointerMove(event: ReactPointerEvent<HTMLElement>): void;
  onPointerUp(event: ReactPointerEvent<HTMLElement>): void;
  onPointerCancel(event: ReactPointerEvent<HTMLElement>): void;
  onLostPointerCapture(event: ReactPointerEvent<HTMLElement>): void;
  /** True when the last press moved the pointer past the threshold (it was a drag, not a click). */
  lastPressMoved(): boolean;
}

export function usePanelDrag(log: Logger): PanelDrag {
  const press = useRef<Press | null>(null);
  const lastMoved = useRef(false);

  const place = useCallback(
    async (p: Press, point: Point) => {
      const origin = await p.origin;
      if (!origin) return;
      try {
        await invoke("plugin:window|set_position", {
          value: { type: "Logical", x: origin.x + point.x - p.start.x, y: origin.y + point.y - p.start.y },
        });
      } catch (error) {
        log.error(`Failed to move panel: ${errorText(error)}`);
      }
    },
    [log],
  );

  const schedule = useCallback(
    (p: Press, point: Point) => {
      p.latest = point;
      if (p.pump) return;
      p.pump = (async () => {
        while (p.latest) {
          const next = p.latest;
          p.latest = null;
          await place(p, next);
        }
        p.pump = null;
      })();
    },
    [place],
  );

  const end = useCallback(
    (p: Press, final: Point | null) => {
      if (press.current !== p) return;
      press.current = null;
      lastMoved.current = p.moved;
      try {
        if (p.target.hasPointerCapture?.(p.pointerId)) p.target.releasePointerCapture(p.pointerId);
      } catch {
        // The capture is already gone.
      }
      p.latest = null;
      void (async () => {
        if (p.pump) await p.pump;
        if (final) await place(p, final);
        try {
          await invoke("save_float_panel_position");
        } catch (error) {
          log.error(`Failed to finish panel drag: ${errorText(error)}`);
        }
      })();
    },
    [log, place],
  );

  return {
    onPointerDown(event) {
      if (event.button !== 0 || press.current) return;
      const target = event.currentTarget;
      try {
        target.setPointerCapture(event.pointerId);
      } catch {
        // Without capture the drag still follows the events the status area gets.
      }
      const origin = readOrigin().catch((error) => {
        log.error(`Failed to move panel: ${errorText(error)}`);
        return null;
      });
      lastMoved.current = false;
      press.current = {
        pointerId: event.pointerId,
        target,
        start: { x: event.screenX, y: event.screenY },
        origin,
        moved: false,
        latest: null,
        pump: null,
      };
    },
    onPointerMove(event) {
      const p = press.current;
      if (!p || event.pointerId !== p.pointerId) return;
      const point = { x: event.screenX, y: event.screenY };
      if (!p.moved && Math.hypot(point.x - p.start.x, point.y - p.start.y) < DRAG_THRESHOLD_PX) return;
      p.moved = true;
      schedule(p, point);
    },
    onPointerUp(event) {
      const p = press.current;
      if (!p || event.pointerId !== p.pointerId) return;
      end(p, { x: event.screenX, y: event.screenY });
    },
    onPointerCancel(event) {
      const p = press.current;
      if (p && event.pointerId === p.pointerId) end(p, null);
    },
    onLostPointerCapture(event) {
      const p = press.current;
      if (p && event.pointerId === p.pointerId) end(p, null);
    },
    lastPressMoved: () => lastMoved.current,
  };
}
