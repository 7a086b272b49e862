import type { Assistant } from "../../api/types";
import { cn } from "../../lib/utils";
import { Logo } from "./logo";

/** The id of the built-in general assistant. */
export const GENERAL_ASSISTANT_ID = "sorvi";
const DEFAULT_AVATAR = "💬";

/** How an assistant reads in a drop-down: the general preset by its name,
 * every other one with its avatar in front. */
export function assistantLabel(assistant: Pick<Assistant, "id" | "name" | "avatar">): string {
  if (assistant.id === GENERAL_ASSISTANT_ID) return assistant.name;
  return `${assistant.avatar || DEFAULT_AVATAR} ${assistant.name}`;
}

export function AssistantAvatar({
  assistantId,
  avatar,
  className,
}: {
  assistantId: string | null | undefined;
  avatar: string | null | undefined;
  className?: string;
}) {
  if (assistantId === GENERAL_ASSISTANT_ID) {
    return <Logo variant="mark" decorative className={cn("size-7", className)} />;
  }
  return (
    <span
      data-slot="assistant-avatar"
      className={cn("inline-flex items-center justify-center leading-none", className)}
    >
      {avatar || DEFAULT_AVATAR}
    </span>
  );
}
