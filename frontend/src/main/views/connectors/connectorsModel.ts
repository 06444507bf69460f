/**
 * The connectors view's rules, pure: the records as the view reads them, applying an answer,
 * which entries can be connected, filtering and grouping, and the credentials form's values.
 */
import { formatDateTime } from "../../../i18n/format";

export const CATEGORIES = ["mail", "calendar", "chat", "drive", "knowledge", "tasks", "dev", "crm"] as const;
export type Category = (typeof CATEGORIES)[number];

export type FieldKind = "text" | "url" | "secret" | "folder";

export interface ConnectorField {
  key: string;
  kind: FieldKind;
  required: boolean;
  default?: string;
}

export interface ConnectorStatus {
  id: string;
  name: string;
  category: string;
  implemented: boolean;
  fields: ConnectorField[];
  helpUrl: string;
  availability: string;
  connected: boolean;
  account: string;
  lastSyncAt: unknown;
  lastError: string;
  itemCount: number;
  config: Record<string, unknown>;
  route: string;
  mcp: { connectable: boolean } | null;
  native: boolean;
}

export interface ConnectorList {
  connectors: ConnectorStatus[];
  credentialStore: string;
}

const str = (value: unknown) => (typeof value === "string" ? value : "");
const KINDS: readonly FieldKind[] = ["text", "url", "secret", "folder"];

function field(raw: unknown): ConnectorField | null {
  const r = (raw ?? {}) as Record<string, unknown>;
  const key = str(r.key);
  if (key === "") return null;
  const kind = KINDS.includes(r.kind as FieldKind) ? (r.kind as FieldKind) : "text";
  const f: ConnectorField = { key, kind, required: r.required === true };
  if (typeof r.default === "string") f.default = r.default;
  return f;
}

/** A status as the view reads it; unknown or missing members get neutral values. */
export function readStatus(raw: unknown): ConnectorStatus {
  const r = (raw ?? {}) as Record<string, unknown>;
  const mcp = r.mcp && typeof r.mcp === "object" ? { connectable: (r.mcp as Record<string, unknown>).connectable === true } : null;
  const count = Number(r.itemCount);
  return {
    id: str(r.id),
    name: str(r.name) || str(r.id),
    category: str(r.category),
    implemented: r.implemented === true,
    fields: (Array.isArray(r.fields) ? r.fields : []).map(field).filter((f): f is ConnectorField => f !== null),
    helpUrl: str(r.helpUrl),
    availability: str(r.availability),
    connected: r.connected === true,
    account: str(r.account),
    lastSyncAt: r.lastSyncAt ?? null,
    lastError: str(r.lastError),
    itemCount: Number.isFinite(count) && count > 0 ? count : 0,
    config: r.config && typeof r.config === "object" ? (r.config as Record<string, unknown>) : {},
    route: str(r.route),
    mcp,
    native: r.native === true,
  };
}

export function readList(raw: unknown): ConnectorList {
  const r = (raw ?? {}) as Record<string, unknown>;
  return {
    connectors: (Array.isArray(r.connectors) ? r.connectors : []).map(readStatus).filter((c) => c.id !== ""),
    credentialStore: str(r.credentialStore) || "keychain",
  };
}

/** A list answer replaces everything; a status replaces the entry with its id. */
export function applyAnswer(list: ConnectorList | null, answer: unknown): ConnectorList | null {
  if (answer && typeof answer === "object" && "connectors" in answer) return readList(answer);
  const status = readStatus(answer);
  if (!list || status.id === "") return list;
  return { ...list, connectors: list.connectors.map((c) => (c.id === status.id ? status : c)) };
}

export const isConnectable = (c: ConnectorStatus) => c.connected || c.availability === "available" || c.native;

export function summaryCounts(list: ConnectorList): { connected: number; available: number } {
  return {
    connected: list.connectors.filter((c) => c.connected).length,
    available: list.connectors.filter((c) => c.availability === "available" || c.native).length,
  };
}

export interface Filters {
  search: string;
  category: "all" | string;
  status: "all" | "connected";
}

export interface Grouped {
  sections: { category: string; connectors: ConnectorStatus[] }[];
  comingSoon: ConnectorStatus[];
}

/** The entries to show, one section per category in the category order, and the "Coming soon" group. */
export function groupConnectors(list: ConnectorList, filters: Filters, categoryLabel: (category: string) => string): Grouped {
  const query = filters.search.trim().toLowerCase();
  const matches = list.connectors.filter((c) => {
    if (filters.category !== "all" && c.category !== filters.category) return false;
    if (query === "") return true;
    return [c.name, c.id, categoryLabel(c.category)].some((text) => text.toLowerCase().includes(query));
  });
  const shown = matches.filter((c) => (filters.status === "connected" ? c.connected : isConnectable(c)));
  const order = (category: string) => {
    const i = (CATEGORIES as readonly string[]).indexOf(category);
    return i < 0 ? CATEGORIES.length : i;
  };
  const categories = [...new Set(shown.map((c) => c.category))].sort((a, b) => order(a) - order(b));
  return {
    sections: categories.map((category) => ({ category, connectors: shown.filter((c) => c.category === category) })),
    comingSoon: filters.status === "connected" ? [] : matches.filter((c) => !isConnectable(c)),
  };
}

/** The form's first values: secrets always empty, others from the connection, else the default. */
export function initialValues(c: ConnectorStatus): Record<string, string> {
  const values: Record<string, string> = {};
  for (const f of c.fields) {
    if (f.kind === "secret") values[f.key] = "";
    else {
      const own = c.config[f.key];
      values[f.key] = typeof own === "string" ? own : (f.default ?? "");
    }
  }
  return values;
}

export const canSubmit = (c: ConnectorStatus, values: Record<string, string>) =>
  c.fields.every((f) => !f.required || (values[f.key] ?? "").trim() !== "");

/** Splits the form's values into the non-secret settings and the secrets, empty text for unset keys. */
export function splitValues(c: ConnectorStatus, values: Record<string, string>): { config: Record<string, string>; secrets: Record<string, string> } {
  const config: Record<string, string> = {};
  const secrets: Record<string, string> = {};
  for (const f of c.fields) (f.kind === "secret" ? secrets : config)[f.key] = values[f.key] ?? "";
  return { config, secrets };
}

/** A time as local numeric month and day with hour and minute; empty for an invalid time. */
export function formatSyncedAt(value: unknown, locale: string): string {
  let time = NaN;
  if (typeof value === "number") time = value;
  else if (typeof value === "string" && value.trim() !== "") time = /^\d+$/.test(value.trim()) ? Number(value) : Date.parse(value);
  if (!Number.isFinite(time) || time <= 0) return "";
  return formatDateTime(time, { month: "numeric", day: "numeric", hour: "2-digit", minute: "2-digit" }, locale);
}

/** The tools read through a tool server, from the connection's settings. */
export function mcpTools(c: ConnectorStatus): string[] {
  const tools = c.config.mcpTools;
  return Array.isArray(tools) ? tools.filter((t): t is string => typeof t === "string" && t !== "") : [];
}
