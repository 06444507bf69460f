/**
 * Stand-ins for properties of the page's objects (navigator.mediaDevices, document.visibilityState,
 * window.matchMedia, URL.createObjectURL …) that last one test: every file shares the same window,
 * so the setup file puts each stubbed property back as it found it after every test.
 */

interface Stubbed {
  target: object;
  key: PropertyKey;
  /** The property's own descriptor before the first stub, or none when it was inherited or missing. */
  original: PropertyDescriptor | undefined;
}

const stubbed: Stubbed[] = [];

/** Defines the property on the target until the end of the running test. */
export function stubProperty(target: object, key: PropertyKey, descriptor: PropertyDescriptor): void {
  if (!stubbed.some((s) => s.target === target && s.key === key)) {
    stubbed.push({ target, key, original: Object.getOwnPropertyDescriptor(target, key) });
  }
  Object.defineProperty(target, key, { ...descriptor, configurable: true });
}

/** Puts back every property stubbed since the last call, the latest first. */
export function restoreStubbedProperties(): void {
  for (const { target, key, original } of stubbed.splice(0).reverse()) {
    if (original) Object.defineProperty(target, key, original);
    else delete (target as Record<PropertyKey, unknown>)[key];
  }
}
