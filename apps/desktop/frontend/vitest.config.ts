import { defineConfig } from "vitest/config";

// A fixed zone without summer time keeps local-time cases stable on any machine.
process.env.TZ = "America/Sao_Paulo";

export default defineConfig({
  test: { include: ["src/**/*.test.ts"], environment: "node" },
});
