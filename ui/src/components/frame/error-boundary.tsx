import { Component, type ErrorInfo, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { RotateCw } from "lucide-react";
import { Button } from "../ui/button";
import { Logo } from "../ui/logo";

/** What shows in place of a frame that failed to render: the page is in an
 * unknown state, so the only way on is to load it again. */
function CrashScreen({ message, reload }: { message: string; reload: () => void }) {
  const { t } = useTranslation();
  return (
    <div role="alert" className="flex h-full flex-col items-center justify-center gap-3 p-6 text-center">
      <Logo variant="mark" decorative className="h-12" />
      <h1 className="text-lg font-semibold">{t("app.crashed")}</h1>
      <p className="max-w-md text-sm text-muted-foreground">{t("app.crashedText")}</p>
      <p dir="ltr" className="max-w-md text-xs break-words text-muted-foreground">
        {message}
      </p>
      <Button onClick={reload}>
        <RotateCw className="size-4" />
        {t("app.reload")}
      </Button>
    </div>
  );
}

/** Catches a render failure anywhere below it and offers a reload instead of
 * leaving an empty window. */
export class ErrorBoundary extends Component<
  { children: ReactNode; reload?: () => void },
  { message: string | null }
> {
  state = { message: null as string | null };

  static getDerivedStateFromError(error: unknown) {
    return { message: error instanceof Error ? error.message : String(error) };
  }

  componentDidCatch(error: unknown, info: ErrorInfo) {
    console.error("the window failed to render", error, info.componentStack);
  }

  render() {
    return this.state.message === null ? this.props.children : (
      <CrashScreen message={this.state.message} reload={this.props.reload ?? (() => window.location.reload())} />
    );
  }
}
