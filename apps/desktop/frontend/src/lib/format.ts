// Dates, ages, durations and sizes for pt-BR in the machine's local time. Every function takes
// `now` (milliseconds) so that callers and tests decide the clock.

const DAY = 86_400_000;

const ms = (t: string) => new Date(t).getTime();
const comma1 = (n: number) => n.toFixed(1).replace(".", ",");

function localMidnight(t: number): number {
  const d = new Date(t);
  d.setHours(0, 0, 0, 0);
  return d.getTime();
}

export function isToday(t: string, now = Date.now()): boolean {
  return localMidnight(ms(t)) === localMidnight(now);
}

export function formatClock(t: string): string {
  return new Date(t).toLocaleTimeString("pt-BR", { hour: "2-digit", minute: "2-digit" });
}

export function formatAge(t: string, now = Date.now()): string {
  const s = Math.max(0, Math.round((now - ms(t)) / 1000));
  if (s < 60) return `${s} s`;
  if (s < 3600) return `${Math.round(s / 60)} min`;
  if (s < 86400) return `${Math.round(s / 3600)} h`;
  return `${Math.round(s / 86400)} d`;
}

export function formatJobDuration(e: { received_at: string; finished_at: string }): string {
  const d = (ms(e.finished_at) - ms(e.received_at)) / 1000;
  if (d < 60) return `${comma1(d)} s`;
  return `${Math.round(d / 60)} min`;
}

export function formatMegabytes(size: number): string {
  return `${comma1(size / 1024 / 1024)} MB`;
}

export function shortHash(h: string): string {
  return `${h.slice(0, 4)}…${h.slice(-4)}`;
}

export function dayLabel(t: string, now = Date.now()): string {
  const days = Math.round((localMidnight(now) - localMidnight(ms(t))) / DAY);
  if (days === 0) return "Hoje";
  if (days === 1) return "Ontem";
  return new Date(t).toLocaleDateString("pt-BR", { weekday: "long", day: "2-digit", month: "2-digit" });
}

/** Today at 02:00 local time, or tomorrow when that is not after now; whole Unix seconds. */
export function nextTwoAm(now = Date.now()): number {
  const d = new Date(now);
  d.setHours(2, 0, 0, 0);
  if (d.getTime() <= now) d.setDate(d.getDate() + 1);
  return Math.floor(d.getTime() / 1000);
}

export function countdownText(t: string | null | undefined, now = Date.now()): string {
  if (!t) return "0:00";
  const s = Math.max(0, Math.round((ms(t) - now) / 1000));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}

/** A deferral moment as a short weekday with hour and minute. */
export function formatDeferral(unixSeconds: number): string {
  return new Date(unixSeconds * 1000).toLocaleString("pt-BR", {
    weekday: "short",
    hour: "2-digit",
    minute: "2-digit",
  });
}

export const plural = (n: number, one: string, many: string) => (n === 1 ? one : many);
