import { describe, expect, it } from "vitest";
import { collatorFor, formatDateTime, formatNumber, isValidLanguageTag } from "../../src/i18n/format";

const BAD = ["C", "POSIX", "c.UTF-8", "POSIX@euro", "", "en_US", "not a tag"];
const when = new Date(2026, 11, 6, 9, 5, 0);

describe("formatting in a language that may be no language tag", () => {
  it("tells language tags from C library locale names", () => {
    for (const tag of ["en", "en-US", "zh-CN", "zh-Hant-TW", "de-CH-1996"]) expect(isValidLanguageTag(tag), tag).toBe(true);
    for (const tag of [...BAD, undefined, null, 42]) expect(isValidLanguageTag(tag), String(tag)).toBe(false);
  });

  it.each(BAD)("formats dates, times, numbers and sorts with the runtime's default for %j", (tag) => {
    const options: Intl.DateTimeFormatOptions = { month: "short", day: "numeric", hour: "2-digit", minute: "2-digit" };
    expect(formatDateTime(when, options, tag)).toBe(new Intl.DateTimeFormat(undefined, options).format(when));
    expect(formatNumber(1234567.891, tag, { maximumFractionDigits: 1 })).toBe(new Intl.NumberFormat(undefined, { maximumFractionDigits: 1 }).format(1234567.891));
    expect(["b", "a", "c"].sort(collatorFor(tag).compare)).toEqual(["a", "b", "c"]);
  });

  it("uses a valid tag as it is", () => {
    expect(formatDateTime(when, { month: "long" }, "de-DE")).toBe("Dezember");
    expect(formatNumber(1234.5, "de-DE")).toBe("1.234,5");
  });

  it("answers empty for an invalid time and the ISO form for options the runtime refuses", () => {
    expect(formatDateTime(Number.NaN, { hour: "2-digit" }, "en")).toBe("");
    expect(formatDateTime(new Date("garbage"), { hour: "2-digit" }, "C")).toBe("");
    expect(formatDateTime(when, { timeZone: "Nowhere/Else" }, "C")).toBe(when.toISOString());
    expect(formatNumber(3, "C", { maximumFractionDigits: 500 })).toBe("3");
  });
});
