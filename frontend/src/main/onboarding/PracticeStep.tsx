import { StepFrame, type Direction } from "./StepFrame";

export interface PracticeSample {
  rawText: string;
  durationSeconds: number;
}

export interface PracticeStepProps {
  direction: Direction;
  triggerKey: string;
  triggerLabel: string;
  onBack: () => void;
  onComplete: (samples: PracticeSample[]) => void;
}

export function PracticeStep({ direction, onBack, onComplete }: PracticeStepProps) {
  return (
    <StepFrame
      stepKey="practice-0"
      direction={direction}
      title="Practice"
      back={{ label: "Back", onClick: onBack }}
      primary={{ label: "Finish", onClick: () => onComplete([]) }}
    />
  );
}
