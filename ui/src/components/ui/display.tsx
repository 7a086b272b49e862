import type { HTMLAttributes, ReactNode } from "react";
import { cva, type VariantProps } from "class-variance-authority";
import type { LucideIcon } from "lucide-react";
import { cn } from "../../lib/utils";

export function Card({ className, ...props }: HTMLAttributes<HTMLDivElement>) {
  return (
    <div
      data-slot="card"
      className={cn("rounded-xl border border-border bg-card p-4", className)}
      {...props}
    />
  );
}

export const badgeVariants = cva("inline-flex items-center rounded-full px-2 py-0.5 text-xs font-medium", {
  variants: {
    tone: {
      default: "bg-muted text-muted-foreground",
      primary: "bg-accent text-primary",
      warning: "bg-amber-100 text-amber-800 dark:bg-amber-900/40 dark:text-amber-300",
      danger: "bg-red-100 text-red-700 dark:bg-red-900/40 dark:text-red-300",
    },
  },
  defaultVariants: { tone: "default" },
});

export function Badge({
  tone,
  className,
  ...props
}: HTMLAttributes<HTMLSpanElement> & VariantProps<typeof badgeVariants>) {
  return <span data-slot="badge" className={cn(badgeVariants({ tone }), className)} {...props} />;
}

export function Progress({ value, className }: { value: number; className?: string }) {
  const width = Math.min(100, Math.max(0, Number.isFinite(value) ? value : 0));
  return (
    <div
      data-slot="progress"
      role="progressbar"
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={width}
      className={cn("h-2 w-full overflow-hidden rounded-full bg-muted", className)}
    >
      <div
        data-slot="progress-bar"
        className="h-full rounded-full bg-primary transition-all duration-300"
        style={{ width: `${width}%` }}
      />
    </div>
  );
}

export function Spinner({ className }: { className?: string }) {
  return (
    <span
      data-slot="spinner"
      aria-hidden="true"
      className={cn(
        "inline-block size-4 animate-spin rounded-full border-2 border-current border-t-transparent",
        className,
      )}
    />
  );
}

export function EmptyState({
  icon,
  title,
  description,
  action,
}: {
  icon: ReactNode;
  title: ReactNode;
  description?: ReactNode;
  action?: ReactNode;
}) {
  return (
    <div data-slot="empty-state" className="flex flex-col items-center gap-3 py-16 text-center">
      <div className="rounded-2xl bg-accent p-4 text-primary">{icon}</div>
      <h3 className="text-base font-semibold">{title}</h3>
      {description ? <p className="max-w-sm text-sm text-muted-foreground">{description}</p> : null}
      {action}
    </div>
  );
}

export const tileVariants = cva("flex gap-3 rounded-lg p-3", {
  variants: {
    look: {
      // A fact among others on a card: a small icon at the top, coloured
      // only while `active`.
      default: "items-start bg-muted/50",
      // A fact on its own in a step: a larger icon, always coloured.
      prominent: "items-center bg-muted",
    },
  },
  defaultVariants: { look: "default" },
});

const tileIconVariants = cva("shrink-0", {
  variants: {
    look: { default: "mt-0.5 size-4", prominent: "size-5" },
    active: { true: "text-primary", false: "text-muted-foreground" },
  },
});

/** A labelled fact with its icon (memory, processor, graphics, engine); the
 * value is `children`, styled by the caller. */
export function Tile({
  icon: Icon,
  label,
  look,
  active,
  className,
  children,
  ...props
}: HTMLAttributes<HTMLDivElement> &
  VariantProps<typeof tileVariants> & { icon: LucideIcon; label: ReactNode; active?: boolean }) {
  const lit = active ?? look === "prominent";
  return (
    <div data-slot="tile" className={cn(tileVariants({ look }), className)} {...props}>
      <Icon className={tileIconVariants({ look: look ?? "default", active: lit })} />
      <div className="min-w-0 flex-1">
        <div className="text-xs text-muted-foreground">{label}</div>
        {children}
      </div>
    </div>
  );
}
