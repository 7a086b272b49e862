import { useTranslation } from "react-i18next";
import type { InstalledModel } from "../api/types";
import { useAppStore } from "../store/app-store";
import { modelLabel } from "./format";

/** Names installed models as their catalog cards do, in the interface
 * language; re-renders when the language or the catalog changes. */
export function useModelLabel(): (model: Pick<InstalledModel, "modelId" | "name" | "quant">) => string {
  const { i18n } = useTranslation();
  const catalog = useAppStore((s) => s.catalog?.models);
  return (model) => modelLabel(model, i18n.language, catalog);
}
