/** One connector's card: status, what it reads, the connection's details and its actions. */
import { useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import {
  BookOpen,
  Calendar,
  Code2,
  HardDrive,
  ListTodo,
  LogIn,
  Mail,
  MessageSquare,
  Plug,
  RefreshCw,
  Users,
  type LucideIcon,
} from "lucide-react";
import { connectorDisconnect, connectorMcpCancel, connectorMcpConnect, connectorRefresh } from "../../../shared/commands";
import { errorText } from "../../../shared/logger";
import { usePresenceState } from "../../../shared/viewAids";
import { ConfirmDialog, useToast } from "../../components";
import { formatSyncedAt, isConnectable, mcpTools, type ConnectorStatus } from "./connectorsModel";
import { CredentialsForm } from "./CredentialsForm";

/** How long a closing form keeps the card at full width. */
export const FORM_CLOSE_MS = 260;

const GLYPHS: Record<string, LucideIcon> = {
  mail: Mail,
  calendar: Calendar,
  chat: MessageSquare,
  drive: HardDrive,
  knowledge: BookOpen,
  tasks: ListTodo,
  dev: Code2,
  crm: Users,
};

type Action = "mcp" | "refresh" | "disconnect" | null;

export interface ConnectorCardProps {
  connector: ConnectorStatus;
  /** Applies a command's answer (a status or a whole list). */
  onAnswer: (answer: unknown) => void;
  /** Loads the whole list again. */
  onReload: () => void;
}

export function ConnectorCard({ connector: c, onAnswer, onReload }: ConnectorCardProps) {
  const { t, i18n } = useTranslation();
  const { showToast } = useToast();
  const [action, setAction] = useState<Action>(null);
  const [formOpen, setFormOpen] = useState(false);
  const [confirmOpen, setConfirmOpen] = useState(false);
  const form = usePresenceState(formOpen, FORM_CLOSE_MS);
  const running = useRef(false);
  const busy = action !== null;
  const connectable = isConnectable(c);
  const canSignIn = c.mcp?.connectable === true;
  const name = c.name;
  const Glyph = GLYPHS[c.category] ?? Plug;

  const begin = (next: Exclude<Action, null>) => {
    if (running.current) return false;
    running.current = true;
    setAction(next);
    return true;
  };
  const end = () => {
    running.current = false;
    setAction(null);
  };
  const connectedToast = (answer: unknown) => {
    const count = Number((answer as { itemCount?: unknown } | null)?.itemCount);
    showToast({ type: "success", title: t("connectors.connectedToast", { name, n: Number.isFinite(count) ? count : 0 }) });
  };

  const signIn = async () => {
    if (!begin("mcp")) return;
    try {
      const answer = await connectorMcpConnect(c.id);
      onAnswer(answer);
      connectedToast(answer);
    } catch (error) {
      showToast({ type: "error", title: t("connectors.mcp.failed", { name }), description: errorText(error) });
    } finally {
      end();
    }
  };

  const refresh = async () => {
    if (!begin("refresh")) return;
    try {
      onAnswer(await connectorRefresh(c.id));
    } catch (error) {
      showToast({ type: "error", title: t("connectors.refreshFailed"), description: errorText(error) });
      onReload();
    } finally {
      end();
    }
  };

  const disconnect = async () => {
    if (!begin("disconnect")) return;
    try {
      const answer = await connectorDisconnect(c.id);
      setConfirmOpen(false);
      onAnswer(answer);
      showToast({ type: "success", title: t("connectors.disconnected", { name }) });
    } catch (error) {
      setConfirmOpen(false);
      showToast({ type: "error", title: errorText(error) });
    } finally {
      end();
    }
  };

  let badge: { tone: string; text: string };
  if (c.connected && c.lastError !== "") badge = { tone: "warn", text: t("connectors.status.error") };
  else if (c.connected) badge = { tone: "ok", text: t("connectors.status.connected") };
  else if (connectable) badge = { tone: "available", text: t("connectors.status.available") };
  else badge = { tone: "soon", text: t("connectors.status.comingSoon") };

  let description: string;
  if (c.availability === "available" && c.implemented) description = t(`connectors.reads.${c.id}`, { defaultValue: "" });
  else if (c.availability === "available") description = t("connectors.mcp.reads", { name });
  else if (c.availability === "notConfigured" && c.mcp) description = t("connectors.mcp.why", { name });
  else description = t(`connectors.why.${c.availability}`, { defaultValue: t("connectors.why.comingSoon") });

  const details: string[] = [];
  if (c.connected) {
    if (c.route !== "" && c.route !== "token") details.push(t(`connectors.route.${c.route}`, { defaultValue: c.route }));
    if (c.account !== "") details.push(c.account);
    details.push(t("connectors.items", { n: c.itemCount }));
    const synced = formatSyncedAt(c.lastSyncAt, i18n.language);
    if (synced !== "") details.push(t("connectors.syncedAt", { time: synced }));
  }
  const tools = mcpTools(c);

  return (
    <article className="pz-conn-card" aria-label={name} data-id={c.id} data-wide={form.mounted ? "true" : undefined}>
      <div className="pz-conn-card-head">
        <span className="pz-conn-glyph" aria-hidden="true">
          <Glyph size={18} />
        </span>
        <h3 className="pz-conn-name">{name}</h3>
        <span className="pz-conn-badge" data-tone={badge.tone}>
          {badge.text}
        </span>
      </div>
      {description !== "" && <p className="pz-conn-desc">{description}</p>}
      {c.connected && (
        <div className="pz-conn-details">
          <p>{details.join(" · ")}</p>
          {c.route === "mcp" && <p>{tools.length > 0 ? t("connectors.mcp.tools", { tools: tools.join(", ") }) : t("connectors.mcp.noTools")}</p>}
          {c.lastError !== "" && <p className="pz-conn-error">{c.lastError}</p>}
        </div>
      )}
      {action === "mcp" && (
        <p className="pz-conn-waiting" role="status">
          {t("connectors.mcp.waiting")}{" "}
          <button type="button" className="pz-conn-link" onClick={() => void connectorMcpCancel(c.id).catch(() => undefined)}>
            {t("connectors.mcp.cancel")}
          </button>
        </p>
      )}
      <div className="pz-conn-actions">
        {c.connected && (
          <>
            <button
              type="button"
              className="pz-btn pz-btn-secondary pz-conn-icon-btn"
              aria-label={`${name}: ${t("connectors.refresh")}`}
              title={t("connectors.refresh")}
              disabled={busy}
              onClick={() => void refresh()}
            >
              <RefreshCw size={14} aria-hidden="true" data-spinning={action === "refresh" ? "true" : undefined} />
            </button>
            <button type="button" className="pz-btn pz-btn-secondary" disabled={busy} onClick={() => setConfirmOpen(true)}>
              {t("connectors.disconnect")}
            </button>
          </>
        )}
        {connectable && !formOpen && (
          <>
            {canSignIn && (
              <button type="button" className="pz-btn pz-btn-primary" disabled={busy} onClick={() => void signIn()}>
                <LogIn size={14} aria-hidden="true" />
                {t("connectors.mcp.login")}
              </button>
            )}
            {c.implemented && (
              <button
                type="button"
                className={canSignIn ? "pz-btn pz-btn-secondary" : "pz-btn pz-btn-primary"}
                disabled={busy}
                onClick={() => setFormOpen(true)}
              >
                {canSignIn ? t("connectors.useCredentials") : t("connectors.connect")}
              </button>
            )}
          </>
        )}
        {!connectable && (
          <button type="button" className="pz-btn pz-btn-secondary" disabled aria-label={`${name}: ${t("connectors.status.comingSoon")}`}>
            {t("connectors.connect")}
          </button>
        )}
      </div>
      {form.mounted && (
        <div className="pz-conn-form-wrap" data-state={form.state}>
          {formOpen && (
            <CredentialsForm
              connector={c}
              onCancel={() => setFormOpen(false)}
              onConnected={(answer) => {
                setFormOpen(false);
                onAnswer(answer);
                connectedToast(answer);
              }}
            />
          )}
        </div>
      )}
      <ConfirmDialog
        isOpen={confirmOpen}
        variant="danger"
        busy={action === "disconnect"}
        title={t("connectors.disconnectTitle", { name, defaultValue: "Disconnect {{name}}?" })}
        message={t("connectors.disconnectBody", { defaultValue: "Removes saved credentials and cached items on this device." })}
        confirmText={t("connectors.disconnectConfirm", { defaultValue: "Disconnect" })}
        onConfirm={() => void disconnect()}
        onCancel={() => setConfirmOpen(false)}
      />
    </article>
  );
}
