import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";

// The shell serves the built page from its own origin (rizuz://localhost/),
// so every asset reference stays relative and nothing is fetched from outside.
export default defineConfig({
  base: "./",
  plugins: [react(), tailwindcss()],
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
  },
  test: {
    environment: "jsdom",
    setupFiles: ["./src/test/setup.ts"],
    css: false,
    restoreMocks: true,
    // A flow renders many screens; on a busy machine that can take far longer
    // than on a quiet one, and the time it takes is not what a test checks.
    testTimeout: 120_000,
  },
});
