import type { ReactNode } from "react";
import { Card } from "../../components/ui/display";

/** One titled card of the page. */
export function SettingsCard({ title, children }: { title: string; children: ReactNode }) {
  return (
    <Card className="flex flex-col gap-3 p-4">
      <h2 className="text-base font-semibold">{title}</h2>
      {children}
    </Card>
  );
}
