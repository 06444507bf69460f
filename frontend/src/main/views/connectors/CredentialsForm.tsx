/**
 * The credentials form of a connector. Secret values live only in this form's state: they are
 * never prefilled, never stored in the page and never logged, and they go when the form closes.
 */
import { useState, type FormEvent } from "react";
import { useTranslation } from "react-i18next";
import { Eye, EyeOff, FolderOpen } from "lucide-react";
import { connectorConnect } from "../../../shared/commands";
import { errorText } from "../../../shared/logger";
import { ErrorBox, openInBrowser, useErrorText } from "../../components";
import { openFileDialog } from "../../services/dialog";
import { canSubmit, initialValues, splitValues, type ConnectorStatus } from "./connectorsModel";

export interface CredentialsFormProps {
  connector: ConnectorStatus;
  /** Called with the command's answer after a successful connect. */
  onConnected: (answer: unknown) => void;
  onCancel: () => void;
}

export function CredentialsForm({ connector, onConnected, onCancel }: CredentialsFormProps) {
  const { t } = useTranslation();
  const [values, setValues] = useState(() => initialValues(connector));
  const [revealed, setRevealed] = useState<ReadonlySet<string>>(new Set());
  const [connecting, setConnecting] = useState(false);
  const [error, replay, setError] = useErrorText();
  const ready = !connecting && canSubmit(connector, values);
  const id = connector.id;

  const set = (key: string, value: string) => setValues((v) => ({ ...v, [key]: value }));

  const chooseFolder = async (key: string) => {
    try {
      const picked = await openFileDialog({ directory: true, multiple: false });
      const path = Array.isArray(picked) ? picked[0] : picked;
      if (typeof path === "string" && path !== "") set(key, path);
    } catch (failure) {
      setError(errorText(failure));
    }
  };

  const submit = async (event?: FormEvent) => {
    event?.preventDefault();
    if (!ready) return;
    setConnecting(true);
    setError("");
    const { config, secrets } = splitValues(connector, values);
    try {
      const answer = await connectorConnect(id, config, secrets);
      onConnected(answer);
    } catch (failure) {
      setError(errorText(failure));
      setConnecting(false);
    }
  };

  const hint = t(`connectors.hint.${id}`, { defaultValue: "" });

  return (
    <form className="pz-conn-form" onSubmit={(e) => void submit(e)} autoComplete="off" noValidate>
      {hint !== "" && <p className="pz-conn-hint">{hint}</p>}
      {connector.fields.map((f) => {
        const label = t(`connectors.fields.${f.key}`, { defaultValue: f.key });
        const inputId = `pz-conn-${id}-${f.key}`;
        const common = {
          id: inputId,
          autoComplete: "off",
          autoCorrect: "off",
          autoCapitalize: "off",
          spellCheck: false,
        } as const;
        return (
          <div key={f.key} className="pz-conn-field">
            <label htmlFor={inputId}>
              {label}
              {!f.required && <span className="pz-conn-optional">{` · ${t("connectors.optional")}`}</span>}
            </label>
            {f.kind === "folder" ? (
              <div className="pz-conn-folder">
                <input {...common} readOnly value={values[f.key] ?? ""} placeholder={t("connectors.noFolder")} />
                <button type="button" className="pz-btn pz-btn-secondary" disabled={connecting} onClick={() => void chooseFolder(f.key)}>
                  <FolderOpen size={14} aria-hidden="true" />
                  {t("connectors.chooseFolder")}
                </button>
              </div>
            ) : f.kind === "secret" ? (
              <div className="pz-conn-secret">
                <input
                  {...common}
                  type={revealed.has(f.key) ? "text" : "password"}
                  autoComplete="new-password"
                  value={values[f.key] ?? ""}
                  onChange={(e) => set(f.key, e.target.value)}
                />
                <button
                  type="button"
                  className="pz-conn-reveal"
                  aria-label={revealed.has(f.key) ? t("connectors.hideSecret") : t("connectors.showSecret")}
                  aria-pressed={revealed.has(f.key)}
                  onClick={() =>
                    setRevealed((shown) => {
                      const next = new Set(shown);
                      if (next.has(f.key)) next.delete(f.key);
                      else next.add(f.key);
                      return next;
                    })
                  }
                >
                  {revealed.has(f.key) ? <EyeOff size={14} aria-hidden="true" /> : <Eye size={14} aria-hidden="true" />}
                </button>
              </div>
            ) : (
              <input
                {...common}
                type={f.kind === "url" ? "url" : "text"}
                value={values[f.key] ?? ""}
                onChange={(e) => set(f.key, e.target.value)}
              />
            )}
          </div>
        );
      })}
      <ErrorBox error={error} replay={replay} />
      <div className="pz-conn-form-actions">
        <button type="submit" className="pz-btn pz-btn-primary" disabled={!ready}>
          {connecting ? t("connectors.connecting") : t("connectors.connect")}
        </button>
        <button type="button" className="pz-btn pz-btn-secondary" disabled={connecting} onClick={onCancel}>
          {t("connectors.cancel")}
        </button>
        {connector.helpUrl !== "" && (
          <button type="button" className="pz-conn-link" onClick={() => void openInBrowser(connector.helpUrl).catch(() => undefined)}>
            {t("connectors.getCredential")}
          </button>
        )}
      </div>
    </form>
  );
}
