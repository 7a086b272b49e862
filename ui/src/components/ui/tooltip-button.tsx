import { forwardRef } from "react";
import { Button, type ButtonProps } from "./button";
import { Tooltip } from "./tooltip";

/** A button named by its tooltip: `label` is both the bubble's text and the
 * button's accessible name. */
export const TooltipButton = forwardRef<HTMLButtonElement, ButtonProps & { label: string }>(
  ({ label, type = "button", ...props }, ref) => (
    <Tooltip label={label}>
      <Button ref={ref} type={type} aria-label={label} {...props} />
    </Tooltip>
  ),
);
TooltipButton.displayName = "TooltipButton";
