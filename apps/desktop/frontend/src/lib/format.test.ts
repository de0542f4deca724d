import { describe, expect, it } from "vitest";
import { countdownText, dayLabel, formatAge, formatClock, formatJobDuration, formatMegabytes, isToday, nextTwoAm, shortHash } from "./format";

// 2026-12-16 14:30:00 in São Paulo (UTC-3).
const NOW = Date.parse("2026-12-16T14:30:00-03:00");
const ago = (s: number) => new Date(NOW - s * 1000).toISOString();

describe("formatAge", () => {
  it.each([
    [-30, "0 s"],
    [0, "0 s"],
    [59.4, "59 s"],
    [59.5, "1 min"],
    [60, "1 min"],
    [90, "2 min"],
    [3599, "60 min"],
    [3600, "1 h"],
    [86399, "24 h"],
    [86400, "1 d"],
    [3 * 86400, "3 d"],
  ])("%s s ago reads %s", (s, text) => expect(formatAge(ago(s), NOW)).toBe(text));
});

describe("formatJobDuration", () => {
  const entry = (d: number) => ({ received_at: "2026-12-16T10:00:00Z", finished_at: new Date(Date.parse("2026-12-16T10:00:00Z") + d * 1000).toISOString() });
  it.each([
    [2.4, "2,4 s"],
    [0, "0,0 s"],
    [59.9, "59,9 s"],
    [60, "1 min"],
    [150, "3 min"],
  ])("%s s reads %s", (d, text) => expect(formatJobDuration(entry(d))).toBe(text));
});

describe("sizes, hashes and clocks", () => {
  it.each([
    [1572864, "1,5 MB"],
    [0, "0,0 MB"],
    [1048576 * 10, "10,0 MB"],
  ])("formatMegabytes(%s) is %s", (b, text) => expect(formatMegabytes(b)).toBe(text));
  it("shortHash keeps four characters at each end", () => expect(shortHash("abcdef0123456789")).toBe("abcd…6789"));
  it("formatClock uses local two-digit hours and minutes", () => expect(formatClock("2026-12-16T08:05:00Z")).toBe("05:05"));
  it.each([
    [600, "10:00"],
    [545, "9:05"],
    [0.4, "0:00"],
    [-5, "0:00"],
  ])("countdown %s s ahead reads %s", (s, text) => expect(countdownText(new Date(NOW + s * 1000).toISOString(), NOW)).toBe(text));
  it("countdown without a time reads 0:00", () => expect(countdownText(null, NOW)).toBe("0:00"));
});

describe("local days", () => {
  it.each([
    ["2026-12-16T00:00:00-03:00", true],
    ["2026-12-16T23:59:59-03:00", true],
    ["2026-12-17T01:00:00Z", true], // 22:00 local on the 16th
    ["2026-12-16T02:59:59Z", false], // 23:59 local on the 15th
  ])("isToday(%s) is %s", (t, today) => expect(isToday(t, NOW)).toBe(today));

  it.each([
    ["2026-12-16T09:00:00-03:00", "Hoje"],
    ["2026-12-15T23:59:00-03:00", "Ontem"],
    ["2026-12-14T10:00:00-03:00", "segunda-feira, 14/12"],
  ])("dayLabel(%s) is %s", (t, label) => expect(dayLabel(t, NOW)).toBe(label));
});

describe("nextTwoAm", () => {
  const at = (t: string) => Date.parse(t);
  it.each([
    ["2026-12-16T01:59:00-03:00", "2026-12-16T02:00:00-03:00"],
    ["2026-12-16T02:00:00-03:00", "2026-12-17T02:00:00-03:00"],
    ["2026-12-16T14:30:00-03:00", "2026-12-17T02:00:00-03:00"],
    ["2026-12-31T23:00:00-03:00", "2027-01-01T02:00:00-03:00"],
  ])("at %s gives %s", (now, want) => expect(nextTwoAm(at(now))).toBe(at(want) / 1000));
});
