/**
 * What the views show of the hold-to-talk trigger: the key id the texts are keyed by, its key
 * caps and its label. One cache per page is shared by every view that uses it, so a view mounted
 * later starts from what the first one read. On this platform the trigger is always the right Ctrl
 * key held on its own; the stored `holdTrigger` is read and kept but does not change the display.
 */
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { IS_WINDOWS } from "../../platform";
import { getSettings, type PelzanSettings } from "../../shared/commands";
import { customTriggerValid, resolveTriggerChoice, type HoldTrigger } from "../../shared/holdTrigger";
import { createLogger } from "../../shared/logger";
import { Subscriptions } from "../listeners";

const log = createLogger("TriggerDisplay");

export const SETTINGS_CHANGED_EVENT = "pelzan-settings-changed";

/** The id the practice texts are keyed by for the keyboard trigger. */
export const KEYBOARD_TRIGGER_KEY = "keyboardWin";

export interface TriggerPreferences {
  holdTrigger?: unknown;
  trackpadEnabled?: unknown;
}

interface TriggerCache {
  prefs: TriggerPreferences | null;
  hasTrackpad: boolean;
  loaded: boolean;
}

const cache: TriggerCache = { prefs: null, hasTrackpad: false, loaded: false };

/** Forgets the page's cache (tests start each case from a fresh page). */
export function resetTriggerDisplayCache(): void {
  cache.prefs = null;
  cache.hasTrackpad = false;
  cache.loaded = false;
}

export interface TriggerDisplay {
  keyboard: HoldTrigger;
  keyboardKey: string;
  keyboardKeycaps: string[];
  keyboardLabel: string;
  trackpad: boolean;
  threeFinger: boolean;
  trackpadEnabled: boolean;
  loaded: boolean;
}

function pick(settings: PelzanSettings | null | undefined): TriggerPreferences | null {
  if (!settings || typeof settings !== "object") return null;
  return { holdTrigger: settings.holdTrigger, trackpadEnabled: settings.trackpadEnabled };
}

/** The display of the given preferences. */
export function triggerDisplay(prefs: TriggerPreferences | null, loaded: boolean, keyLabel: string): TriggerDisplay {
  const stored = prefs as PelzanSettings | null;
  const choice = resolveTriggerChoice(stored, { windows: IS_WINDOWS, customValid: customTriggerValid(stored), trackpad: false });
  return {
    keyboard: choice.keyboard,
    keyboardKey: KEYBOARD_TRIGGER_KEY,
    keyboardKeycaps: [keyLabel],
    keyboardLabel: keyLabel,
    trackpad: false,
    threeFinger: false,
    trackpadEnabled: choice.trackpadEnabled,
    loaded,
  };
}

/** The trigger display for a view: reads the preferences on mount and follows their changes. */
export function useTriggerDisplay(): TriggerDisplay {
  const { t } = useTranslation();
  const [state, setState] = useState(() => ({ prefs: cache.prefs, loaded: cache.loaded }));

  useEffect(() => {
    const subscriptions = new Subscriptions(log);
    getSettings().then(
      (settings) => {
        cache.prefs = pick(settings);
        cache.loaded = true;
        if (!subscriptions.isClosed) setState({ prefs: cache.prefs, loaded: true });
      },
      () => {
        // Nothing shown depends on the stored value here; the display is complete without it.
        cache.loaded = true;
        if (!subscriptions.isClosed) setState({ prefs: cache.prefs, loaded: true });
      },
    );
    subscriptions.listen<PelzanSettings | null>(SETTINGS_CHANGED_EVENT, ({ payload }) => {
      const prefs = pick(payload);
      if (!prefs) return;
      cache.prefs = prefs;
      setState((s) => ({ prefs, loaded: s.loaded }));
    });
    return () => subscriptions.close();
  }, []);

  return triggerDisplay(state.prefs, state.loaded, t("onboarding.shortcutTest.keyWin"));
}
