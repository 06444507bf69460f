/**
 * The microphone permission prompt: asks the webview for the microphone, or, once refused, sends
 * the user to the system's microphone privacy settings.
 */
import { Loader2, Mic } from "lucide-react";
import { useEffect, useId, useState } from "react";
import { useTranslation } from "react-i18next";
import { platformKey } from "../../i18n";
import { createLogger, errorText } from "../../shared/logger";
import { Modal, openInBrowser } from "../components";
import { queryMicPermission, requestMicPermission } from "../services/audio";

const log = createLogger("Permissions");

export const MICROPHONE_SETTINGS_URL = "ms-settings:privacy-microphone";

export interface PermissionPromptProps {
  isOpen: boolean;
  onClose: () => void;
  onGranted: () => void;
  initialDenied?: boolean;
}

export function PermissionPrompt({ isOpen, onClose, onGranted, initialDenied = false }: PermissionPromptProps) {
  const { t } = useTranslation();
  const titleId = useId();
  const textId = useId();
  const [requesting, setRequesting] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [errorShown, setErrorShown] = useState(false);
  const [shakes, setShakes] = useState(0);
  const [denied, setDenied] = useState(initialDenied);

  useEffect(() => {
    if (!isOpen) return;
    setDenied(initialDenied);
    setErrorShown(false);
    if (initialDenied) return;
    let live = true;
    void queryMicPermission().then((state) => {
      if (live && state === "denied") setDenied(true);
    });
    return () => {
      live = false;
    };
  }, [isOpen, initialDenied]);

  const showError = (text: string) => {
    setError(text);
    setErrorShown(true);
    setShakes((n) => n + 1);
  };

  const grant = async () => {
    setErrorShown(false);
    setRequesting(true);
    try {
      if (await requestMicPermission()) {
        log.info("Microphone permission granted");
        onGranted();
        onClose();
      } else {
        setDenied(true);
        showError(t(platformKey("permission.deniedHint")));
      }
    } catch (failure) {
      log.warn(`Permission request failed: ${errorText(failure)}`);
      showError(t("permission.error"));
    } finally {
      setRequesting(false);
    }
  };

  const openSettings = async () => {
    try {
      await openInBrowser(MICROPHONE_SETTINGS_URL);
      onClose();
    } catch (failure) {
      log.warn(`Failed to open system settings: ${errorText(failure)}`);
      showError(t(platformKey("permission.openSettingsFailed")));
    }
  };

  return (
    <Modal open={isOpen} onClose={onClose} busy={requesting} labelledBy={titleId} describedBy={textId} maxWidth={400}>
      <div className="pz-dialog-icon" data-tone="brand">
        <Mic size={20} aria-hidden="true" />
      </div>
      <h2 id={titleId} className="pz-confirm-title">
        {t("permission.title")}
      </h2>
      <p id={textId} className="pz-confirm-message">
        {t("permission.description")}
      </p>
      <div className="pz-permission-error" role="alert" data-open={errorShown ? "true" : "false"}>
        {error && (
          <p key={shakes} className="pz-permission-error-text" data-shake={shakes}>
            {error}
          </p>
        )}
      </div>
      <div className="pz-confirm-actions">
        <button type="button" className="pz-btn pz-btn-secondary" disabled={requesting} onClick={onClose}>
          {t("permission.skip")}
        </button>
        {denied ? (
          <button type="button" className="pz-btn pz-btn-primary" onClick={() => void openSettings()}>
            {t(platformKey("permission.openSettings"))}
          </button>
        ) : (
          <button type="button" className="pz-btn pz-btn-primary" disabled={requesting} onClick={() => void grant()}>
            {requesting ? (
              <>
                <Loader2 size={14} className="pz-spin" aria-hidden="true" />
                {t("permission.requesting")}
              </>
            ) : (
              t("permission.grant")
            )}
          </button>
        )}
      </div>
    </Modal>
  );
}
