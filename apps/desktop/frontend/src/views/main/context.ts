import type { LinkState, Status } from "../../lib/types";

export const PAGE_IDS = ["overview", "printers", "queue", "history", "diagnostics", "settings", "about", "remove"] as const;
export type PageId = (typeof PAGE_IDS)[number];

export type PageContext = {
  link: LinkState;
  status: Status | null;
  reloadStatus: () => void;
  go: (page: string) => void;
};
