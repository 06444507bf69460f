/** What the panel hands to the review card it hosts. */
import type { ComponentType } from "react";
import type { ReviewPayload } from "./panelModel";

export interface ReviewCardProps {
  payload: ReviewPayload;
  /** The layer over the whole page into which the card places its pop-ups. */
  popupLayer: HTMLElement | null;
  /** The shell's entrance animation has ended; pop-ups may be placed. */
  settled: boolean;
  /** Asks for extra room (px) on the room side of the card; 0 gives it back. */
  onRoom(px: number): void;
  /** Where room is added: above the card, or below when the panel content grows downward. */
  roomSide: "above" | "below";
}

export type ReviewCardComponent = ComponentType<ReviewCardProps>;

/** The page event through which the panel hands a dictation hold ({state, discard}) to the open card. */
export const CARD_HOLD_EVENT = "pz-card-hold";
