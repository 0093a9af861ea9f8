// The approval card's buttons: what approving or turning down the current
// card sends back to the model, and the run of an approved command, whose
// result goes back as the next prompt.

import {
  answersText,
  COMMAND_FAILED,
  commandCwd,
  commandResultText,
  PLAN_APPROVED_PROMPT,
  PLAN_CHANGE_PREFIX,
} from '@/lib/agent/approval-replies';
import type { AgentLoopActions, AgentLoopState } from '@/lib/agent/agent-loop-types';
import type { AgentLoopDeps } from '@/lib/agent/deps';
import { messageUnlessNative } from '@/lib/errors';

/** What the card buttons see of the agent loop. */
export type CardHost = {
  deps: AgentLoopDeps;
  state(): AgentLoopState;
  projectPath(): string | null;
  publish(patch: Partial<AgentLoopState>): void;
  resendMessage(text: string): boolean;
  /** Raised by every session change, reset and unmount: a command's outcome after that is dropped. */
  era(): number;
};

/** What a questions card passes when approved. */
export type CardResult = Parameters<AgentLoopActions['approveCard']>[0];

export class CardActions {
  constructor(private readonly host: CardHost) {}

  /** The current card was approved; `result` carries a questions card's answers. */
  approve(result?: CardResult): void {
    const { host } = this;
    const card = host.state().currentCard;
    if (!card || host.state().commandRunning) return;
    const { spec, messageIndex } = card;
    if (spec.variant === 'questions') {
      const answers = result?.answers;
      if (answers && typeof answers === 'object') host.resendMessage(answersText(spec.questions, answers));
      else this.dismiss(messageIndex);
    } else if (spec.variant === 'plan') {
      host.resendMessage(PLAN_APPROVED_PROMPT);
    } else {
      this.dismiss(messageIndex);
      this.runApprovedCommand(spec.command, commandCwd(spec, host.projectPath()));
    }
  }

  /** The current card was turned down; a plan's composer gets the start of a change request. */
  reject(): void {
    const card = this.host.state().currentCard;
    if (!card) return;
    this.dismiss(card.messageIndex);
    if (card.spec.variant === 'plan') this.host.publish({ inputText: PLAN_CHANGE_PREFIX });
  }

  dismiss(messageIndex: number): void {
    const dismissed = this.host.state().dismissedCardIndexes;
    if (dismissed.has(messageIndex)) return;
    this.host.publish({ dismissedCardIndexes: new Set([...dismissed, messageIndex]) });
  }

  private runApprovedCommand(command: string, cwd: string | null): void {
    const { host } = this;
    const era = host.era();
    const args: Record<string, string> = cwd ? { command, cwd } : { command };
    host.publish({ commandRunning: true });
    Promise.resolve()
      .then(() => host.deps.executeTool('execute_command', args, host.projectPath() ?? ''))
      .then(
        (result) => {
          if (era !== host.era()) return;
          host.publish({ commandRunning: false });
          host.resendMessage(commandResultText(result));
        },
        (err: unknown) => {
          if (era !== host.era()) return;
          host.publish({ commandRunning: false, errorText: messageUnlessNative(err, COMMAND_FAILED) });
        },
      );
  }
}
