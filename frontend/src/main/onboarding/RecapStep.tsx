import type { PracticeSample } from "./PracticeStep";
import { StepFrame, type Direction } from "./StepFrame";

export interface RecapStepProps {
  eyebrow: string;
  direction: Direction;
  samples: readonly PracticeSample[];
  onBack: () => void;
  onNext: () => void;
}

export function RecapStep({ eyebrow, direction, onBack, onNext }: RecapStepProps) {
  return (
    <StepFrame
      stepKey="recap"
      direction={direction}
      eyebrow={eyebrow}
      title="Results"
      back={{ label: "Back", onClick: onBack }}
      primary={{ label: "Continue", onClick: onNext }}
    />
  );
}
