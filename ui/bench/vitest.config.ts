import { defineConfig, mergeConfig } from "vitest/config";
import base from "../vite.config";

// Measurements, not pass/fail tests: `npm run bench:stream` prints figures.
export default mergeConfig(
  base,
  defineConfig({
    test: { include: [process.env.MEASURE ?? "bench/**/*.measure.tsx"], testTimeout: 600_000 },
  }),
);
