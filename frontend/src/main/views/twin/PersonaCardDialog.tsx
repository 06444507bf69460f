/** The voice persona card dialog (its card and exports come with the persona card). */
import { Modal } from "../../components";
import type { StyleAnalysis } from "./styleAnalysis";
import type { CardLang, TwinProfile } from "./vbti";

export interface PersonaCardDialogProps {
  open: boolean;
  onClose: () => void;
  profile: TwinProfile | null;
  analysis: StyleAnalysis;
  lang: CardLang;
  generating: boolean;
  onReanalyze?: () => void;
}

export function PersonaCardDialog({ open, onClose }: PersonaCardDialogProps) {
  return <Modal open={open} onClose={onClose} maxWidth={740} />;
}
