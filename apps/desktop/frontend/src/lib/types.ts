export type Tone = "ok" | "warn" | "error" | "neutral" | "brand";

export type LinkState = { linked: boolean; error: string | null; can_mutate: boolean };

export type ConnectionState = "starting" | "online" | "polling" | "offline" | "unauthorized";

export type UpdateInfo = {
  available: string | null;
  staged: boolean;
  applying: boolean;
  defer_until: number | null;
  notes: string | null;
  size: number | null;
  sha256: string | null;
  last_error: string | null;
};

export type Status = {
  connection: {
    state: ConnectionState;
    since: string;
    last_error: string | null;
    current_job: string | null;
  };
  paused: boolean;
  queue_len: number;
  update?: UpdateInfo | null;
  station_name?: string | null;
  version?: string;
  api_url?: string;
};

export type Printer = {
  system_name: string;
  kind: "zpl" | "pdf";
  connection: "usb" | "network" | "spooler";
  address?: string;
  driver?: string;
  state: "idle" | "printing" | "error" | "offline";
  default: boolean;
};

export type QueueItem = {
  job_id: string;
  title?: string | null;
  printer: string;
  format: "zpl" | "pdf" | "raw";
  copies: number;
  attempts: number;
  received_at: string;
  state: "printing" | "waiting" | "retrying" | "undelivered";
  last_error?: string;
};

export type Outcome = "done" | "failed" | "canceled" | "discarded";

export type HistoryEntry = {
  job_id: string;
  title?: string | null;
  printer: string;
  outcome: Outcome;
  message?: string | null;
  attempts: number;
  received_at: string;
  finished_at: string;
};

export type Check = { id: string; status: "ok" | "warn" | "fail"; message: string; hint?: string | null };
export type DoctorReport = {
  version: string;
  os: string;
  checks: Check[];
  printers: { system_name: string; kind: string; state: string }[];
};

export type NetworkPrinter = { name: string; host: string; port: number; kind: string };

export type SetupInfo = {
  hostname: string;
  version: string;
  agent: string;
  service_installed: boolean;
  paired: boolean;
  server: string | null;
};

export type StepResult = { ok: boolean; output: string; error: string | null; json: unknown };

export type TaskState = "idle" | "run" | "ok" | "fail";
export type Task = { label: string; state: TaskState; detail?: string };
