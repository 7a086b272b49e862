import { useAppStore } from "../../store/app-store";
import { Sidebar } from "./sidebar";
import { UpdateBanner } from "./update-banner";
import { viewPages } from "./view-pages";

/** The frame: the sidebar at the inline start, the current view beside it
 * under the update banner, and the toast. */
export function AppShell() {
  const view = useAppStore((s) => s.view);
  const toast = useAppStore((s) => s.toast);
  const detail = useAppStore((s) => s.toastDetail);
  const Page = viewPages[view];
  return (
    <div className="flex h-full overflow-hidden">
      <Sidebar />
      <main className="flex min-w-0 flex-1 flex-col">
        <UpdateBanner />
        <div className="min-h-0 min-w-0 flex-1 overflow-x-hidden overflow-y-auto">{Page ? <Page /> : null}</div>
      </main>
      {toast ? (
        <div
          role="status"
          className="fixed inset-x-0 bottom-6 z-50 mx-auto w-fit max-w-[90vw] rounded-2xl bg-foreground px-4 py-2 text-sm text-background shadow-lg"
        >
          <p>{toast}</p>
          {detail ? (
            <p data-testid="toast-detail" dir="auto" className="text-xs opacity-70">
              {detail}
            </p>
          ) : null}
        </div>
      ) : null}
    </div>
  );
}
