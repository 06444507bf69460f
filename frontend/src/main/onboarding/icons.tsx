// Icons of the onboarding steps (decorative: hidden from assistive technology).
import { ArrowDown, Check, ChevronLeft, ChevronRight, FileText, Mail, MessageSquare, Mic, RotateCcw } from "lucide-react";

const icon = { size: 16, "aria-hidden": true } as const;

export const ChevronLeftIcon = () => <ChevronLeft {...icon} />;
export const ChevronRightIcon = () => <ChevronRight {...icon} />;
export const CheckIcon = () => <Check {...icon} />;
export const ReplayIcon = () => <RotateCcw {...icon} />;
export const MicIcon = () => <Mic {...icon} />;
export const ArrowDownIcon = () => <ArrowDown {...icon} />;
export const ChatIcon = () => <MessageSquare {...icon} />;
export const MailIcon = () => <Mail {...icon} />;
export const NotesIcon = () => <FileText {...icon} />;

/** The product's two-part mark: two speech-bubble halves on a 64 × 64 grid. */
export function LogoMark({ size = 28, className }: { size?: number; className?: string }) {
  return (
    <svg className={className} width={size} height={size} viewBox="0 0 64 64" aria-hidden="true" focusable="false">
      <path d={LOGO_TOP_HALF} fill="currentColor" />
      <path d={LOGO_BOTTOM_HALF} fill="currentColor" />
    </svg>
  );
}

export const LOGO_TOP_HALF = "M12 8h32a12 12 0 0 1 12 12v8H20a8 8 0 0 0-8 8V8z";
export const LOGO_BOTTOM_HALF = "M52 56H20A12 12 0 0 1 8 44v-8h36a8 8 0 0 0 8-8v28z";
