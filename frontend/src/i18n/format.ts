/**
 * Dates, times, numbers and sorting in a language of the interface.
 *
 * The language comes from the webview and from local storage, and neither is guaranteed to be a
 * BCP 47 tag: on a desktop without a chosen locale WebKitGTK reports "C", and every `Intl`
 * constructor and `toLocale*` call throws a RangeError for it. Everything here takes the tag as
 * it comes, uses the runtime's default language in place of one that is not valid, and never
 * throws.
 */

/** The locale names of C libraries that are not languages ("C", "POSIX", with or without ".UTF-8"). */
const C_LOCALE = /^(c|posix)([._@].*)?$/i;

/** Whether `code` names the C or POSIX locale of a C library (whose messages are English). */
export function isCLocaleName(code: unknown): boolean {
  return typeof code === "string" && C_LOCALE.test(code.trim());
}

/** Whether `tag` is a well-formed BCP 47 language tag that names a language. */
export function isValidLanguageTag(tag: unknown): tag is string {
  if (typeof tag !== "string" || tag.trim() === "" || C_LOCALE.test(tag)) return false;
  try {
    return Intl.getCanonicalLocales(tag).length === 1;
  } catch {
    return false;
  }
}

/** The tag to hand to `Intl`: `language` when valid, otherwise the runtime's default (undefined). */
export function formatLocale(language?: string): string | undefined {
  return isValidLanguageTag(language) ? language : undefined;
}

/** Runs `make` with the usable locale, then with the runtime's default when that fails. */
function withLocale<T>(language: string | undefined, make: (locale: string | undefined) => T): T {
  const locale = formatLocale(language);
  try {
    return make(locale);
  } catch (err) {
    if (locale === undefined) throw err;
    return make(undefined);
  }
}

/**
 * A date or time in `language` with the given fields. An invalid time gives "", and options the
 * runtime refuses give the ISO form.
 */
export function formatDateTime(value: Date | number, options: Intl.DateTimeFormatOptions, language?: string): string {
  const date = value instanceof Date ? value : new Date(value);
  if (!Number.isFinite(date.getTime())) return "";
  try {
    return withLocale(language, (locale) => new Intl.DateTimeFormat(locale, options).format(date));
  } catch {
    return date.toISOString();
  }
}

/** A number in `language`; plain digits when the runtime refuses the options. */
export function formatNumber(value: number, language?: string, options?: Intl.NumberFormatOptions): string {
  try {
    return withLocale(language, (locale) => new Intl.NumberFormat(locale, options).format(value));
  } catch {
    return String(value);
  }
}

/** A collator for `language`, the runtime's default one for an invalid tag. */
export function collatorFor(language?: string, options?: Intl.CollatorOptions): Intl.Collator {
  return withLocale(language, (locale) => new Intl.Collator(locale, options));
}
