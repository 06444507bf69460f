import { useRef, type ReactNode, type Ref } from "react";
import { ChevronLeftIcon } from "./icons";

export type Direction = "forward" | "back";

export interface FrameAction {
  label: string;
  onClick: () => void;
  disabled?: boolean;
  icon?: ReactNode;
}

export interface StepFrameProps {
  /** Key of what the frame shows (a step id, or `practice-N` for an exercise). */
  stepKey: string;
  /** The direction of the flow's last step change. */
  direction: Direction;
  eyebrow?: string;
  title: string;
  /** Makes the title focusable and hands it out (focus moves to it on changes). */
  titleRef?: Ref<HTMLHeadingElement>;
  description?: ReactNode;
  children?: ReactNode;
  side?: ReactNode;
  sideNote?: ReactNode;
  /** Where the side panel is labelled for assistive technology. */
  sideLabel?: string;
  back?: FrameAction;
  extra?: ReactNode;
  secondary?: FrameAction;
  primary?: FrameAction;
  /** Disables every footer control (while the step is leaving). */
  footerDisabled?: boolean;
}

const NUMBERED = /^(.*)-(\d+)$/;

/**
 * The slide direction between two frame keys: keys of one numbered family (`practice-0` …) slide
 * by their numbers; anything else takes the flow's direction.
 */
export function frameDirection(previous: string | null, next: string, passed: Direction): Direction {
  const a = previous === null ? null : NUMBERED.exec(previous);
  const b = NUMBERED.exec(next);
  if (a && b && a[1] === b[1]) return Number(b[2]) < Number(a[2]) ? "back" : "forward";
  return passed;
}

/** The frame every onboarding step is drawn in: header, body, side panel and footer. */
export function StepFrame(props: StepFrameProps) {
  const memory = useRef<{ key: string | null; direction: Direction }>({ key: null, direction: props.direction });
  if (memory.current.key !== props.stepKey) {
    memory.current = { key: props.stepKey, direction: frameDirection(memory.current.key, props.stepKey, props.direction) };
  }
  const { back, secondary, primary, footerDisabled } = props;
  return (
    <section className="pz-step" data-step={props.stepKey} data-direction={memory.current.direction}>
      <div className="pz-step-content" key={props.stepKey}>
        <div className="pz-step-main">
          <header className="pz-step-header">
            {props.eyebrow && <p className="pz-step-eyebrow">{props.eyebrow}</p>}
            <h1 className="pz-step-title" ref={props.titleRef} tabIndex={props.titleRef ? -1 : undefined}>
              {props.title}
            </h1>
            {props.description && <p className="pz-step-desc">{props.description}</p>}
          </header>
          <div className="pz-step-body">{props.children}</div>
        </div>
        {props.side && (
          <aside className="pz-step-side" aria-label={props.sideLabel}>
            {props.side}
            {props.sideNote && <p className="pz-step-side-note">{props.sideNote}</p>}
          </aside>
        )}
      </div>
      <footer className="pz-step-footer">
        <div className="pz-step-footer-start">
          {back && (
            <button type="button" className="pz-ob-link" onClick={back.onClick} disabled={footerDisabled || back.disabled}>
              <ChevronLeftIcon />
              <span>{back.label}</span>
            </button>
          )}
          {props.extra}
        </div>
        <div className="pz-step-footer-end">
          {secondary && (
            <button
              type="button"
              className="pz-ob-btn pz-ob-btn--secondary"
              onClick={secondary.onClick}
              disabled={footerDisabled || secondary.disabled}
            >
              {secondary.icon}
              <span>{secondary.label}</span>
            </button>
          )}
          {primary && (
            <button
              type="button"
              className="pz-ob-btn pz-ob-btn--primary"
              onClick={primary.onClick}
              disabled={footerDisabled || primary.disabled}
            >
              {primary.icon}
              <span>{primary.label}</span>
            </button>
          )}
        </div>
      </footer>
    </section>
  );
}
