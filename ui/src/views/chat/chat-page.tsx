import { ChatHeader } from "./chat-header";
import { Composer } from "./composer";
import { MessageList } from "./message-list";

/** The main view: the open conversation and the composer. */
export function ChatPage() {
  return (
    <div data-testid="chat-page" className="flex h-full flex-col">
      <ChatHeader />
      <MessageList />
      <Composer />
    </div>
  );
}
