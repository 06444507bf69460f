// Small line icons of the onboarding steps (decorative: hidden from assistive technology).
const common = {
  width: 16,
  height: 16,
  viewBox: "0 0 16 16",
  fill: "none",
  stroke: "currentColor",
  strokeWidth: 1.6,
  strokeLinecap: "round" as const,
  strokeLinejoin: "round" as const,
  "aria-hidden": true,
  focusable: false,
};

export const ChevronLeftIcon = () => (
  <svg {...common}>
    <path d="M10 3.5 5.5 8l4.5 4.5" />
  </svg>
);

export const ChevronRightIcon = () => (
  <svg {...common}>
    <path d="M6 3.5 10.5 8 6 12.5" />
  </svg>
);

export const CheckIcon = () => (
  <svg {...common}>
    <path d="m3.5 8.5 3 3 6-7" />
  </svg>
);

export const ReplayIcon = () => (
  <svg {...common}>
    <path d="M3 8a5 5 0 1 0 1.6-3.7" />
    <path d="M3 2.5v2.8h2.8" />
  </svg>
);

export const MicIcon = () => (
  <svg {...common}>
    <rect x="5.5" y="1.5" width="5" height="8.5" rx="2.5" />
    <path d="M3 7.5a5 5 0 0 0 10 0M8 12.5v2" />
  </svg>
);

export const ArrowDownIcon = () => (
  <svg {...common}>
    <path d="M8 2.5v11M3.5 9 8 13.5 12.5 9" />
  </svg>
);

export const ChatIcon = () => (
  <svg {...common}>
    <path d="M2.5 4a1.5 1.5 0 0 1 1.5-1.5h8A1.5 1.5 0 0 1 13.5 4v5.5A1.5 1.5 0 0 1 12 11H6.5l-3 2.5V11H4a1.5 1.5 0 0 1-1.5-1.5z" />
  </svg>
);

export const MailIcon = () => (
  <svg {...common}>
    <rect x="1.5" y="3" width="13" height="10" rx="1.5" />
    <path d="m2 4 6 5 6-5" />
  </svg>
);

export const NotesIcon = () => (
  <svg {...common}>
    <rect x="3" y="1.5" width="10" height="13" rx="1.5" />
    <path d="M5.5 5h5M5.5 8h5M5.5 11h3" />
  </svg>
);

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
