/**
 * The collapsible sidebar: the brand, the page list, and at its foot the update, settings and
 * account entries. In a narrow window (a tile of a tiling desktop) it is always the rail of icons,
 * whatever the user chose for a wide one; its expand button then unfolds the whole list over the
 * page as a menu, folded again by a choice, Escape, the collapse button, a click beside it or the
 * focus moving on to the page.
 */
import { useEffect, useRef, useState } from "react";
import {
  BookA,
  Fingerprint,
  History,
  House,
  Library,
  PanelLeftClose,
  PanelLeftOpen,
  Settings,
  Sparkles,
  type LucideIcon,
} from "lucide-react";
import { useTranslation } from "react-i18next";
import { LIBRARY_NAV, MAIN_NAV, type NavEntry, type PageId } from "./pages";

export interface AccountStatus {
  loggedIn?: boolean;
  email?: string | null;
  me?: { email?: string | null; user?: { email?: string | null } | null } | null;
}

const ICONS: Record<PageId, LucideIcon> = {
  home: House,
  "digital-twin": Fingerprint,
  dictionary: BookA,
  memory: History,
  skills: Sparkles,
  library: Library,
  settings: Settings,
  account: Settings,
};

/** A window this narrow shows the sidebar as a rail (the stylesheets narrow the pages at the same width). */
export const NARROW_WINDOW_QUERY = "(max-width: 600px)";

/** Whether the window is narrow, followed as it is resized. */
export function useNarrowWindow(): boolean {
  const read = () =>
    typeof window !== "undefined" && typeof window.matchMedia === "function" && window.matchMedia(NARROW_WINDOW_QUERY).matches;
  const [narrow, setNarrow] = useState(read);
  useEffect(() => {
    if (typeof window.matchMedia !== "function") return;
    const list = window.matchMedia(NARROW_WINDOW_QUERY);
    const onChange = () => setNarrow(list.matches);
    onChange();
    list.addEventListener?.("change", onChange);
    return () => list.removeEventListener?.("change", onChange);
  }, []);
  return narrow;
}

export function accountEmail(status: AccountStatus | null | undefined): string {
  const own = typeof status?.email === "string" ? status.email.trim() : "";
  if (own !== "") return own;
  const me = status?.me;
  const fromMe = typeof me?.email === "string" ? me.email : typeof me?.user?.email === "string" ? me.user.email : "";
  return fromMe.trim();
}

/** The brand alone: the logo mark and the product name (the mark only, for the rail). */
export function Brand({ markOnly = false }: { markOnly?: boolean }) {
  return (
    <div className="pz-brand">
      <img className="pz-brand-mark" src="/logo.png" alt="" />
      {!markOnly && <span className="pz-brand-name">Pelzan</span>}
    </div>
  );
}

export interface SidebarProps {
  page: PageId;
  collapsed: boolean;
  experimental: boolean;
  account: AccountStatus | null;
  updateVersion: string | null;
  onSelect: (page: PageId) => void;
  onToggleCollapsed: () => void;
  onOpenUpdate: () => void;
  /** Unfolded over the page as a menu (a narrow window); Escape asks `onDismiss` to fold it. */
  overlay?: boolean;
  onDismiss?: () => void;
}

export function Sidebar({
  page,
  collapsed,
  experimental,
  account,
  updateVersion,
  onSelect,
  onToggleCollapsed,
  onOpenUpdate,
  overlay = false,
  onDismiss,
}: SidebarProps) {
  const { t } = useTranslation();
  const entries = experimental ? [...MAIN_NAV, LIBRARY_NAV] : MAIN_NAV;
  const nav = useRef<HTMLElement>(null);
  const wasOverlay = useRef(overlay);
  // Folded because the focus moved on to the page: it is left where it goes.
  const focusLeft = useRef(false);

  // The unfolded menu takes the focus on its current entry; folded, an entry keeps the focus it
  // had, and a focus lost with the collapse button goes to the rail's expand button.
  useEffect(() => {
    const root = nav.current;
    if (overlay && !wasOverlay.current) {
      root?.querySelector<HTMLElement>('[aria-current="page"]')?.focus();
    } else if (!overlay && wasOverlay.current) {
      const focus = document.activeElement;
      if (!focusLeft.current && (!focus || focus === document.body)) root?.querySelector<HTMLElement>(".pz-brand-expand")?.focus();
    }
    wasOverlay.current = overlay;
    focusLeft.current = false;
  }, [overlay]);

  const item = (entry: NavEntry) => {
    const Icon = ICONS[entry.id];
    const label = t(entry.labelKey);
    return (
      <li key={entry.id}>
        <button
          type="button"
          className="pz-nav-item"
          data-page={entry.id}
          aria-current={page === entry.id ? "page" : undefined}
          aria-label={collapsed ? label : undefined}
          title={collapsed ? label : undefined}
          onClick={() => onSelect(entry.id)}
        >
          <Icon size={17} aria-hidden="true" />
          {!collapsed && <span className="pz-nav-label">{label}</span>}
        </button>
      </li>
    );
  };

  const signedIn = account?.loggedIn === true;
  const email = signedIn ? accountEmail(account) : "";
  const accountLabel = signedIn ? email : t("nav.signIn");
  const initial = signedIn ? (email.charAt(0).toUpperCase() || "?") : "";

  return (
    <nav
      id="pz-sidebar"
      ref={nav}
      className="pz-sidebar"
      data-collapsed={collapsed ? "true" : "false"}
      data-overlay={overlay ? "true" : undefined}
      aria-label={t("nav.sidebar")}
      onKeyDown={(event) => {
        if (overlay && event.key === "Escape") {
          event.preventDefault();
          onDismiss?.();
        }
      }}
      // The focus moving on to the page (Tab past the last entry) folds the menu too.
      onBlur={(event) => {
        if (overlay && event.relatedTarget instanceof Node && !event.currentTarget.contains(event.relatedTarget)) {
          focusLeft.current = true;
          onDismiss?.();
        }
      }}
    >
      {collapsed ? (
        <div className="pz-brand">
          <button type="button" className="pz-brand-expand" aria-label={t("nav.expandSidebar")} title={t("nav.expandSidebar")} aria-controls="pz-sidebar" aria-expanded={false} onClick={onToggleCollapsed}>
            <img className="pz-brand-mark" src="/logo.png" alt="" />
            <PanelLeftOpen size={14} aria-hidden="true" className="pz-brand-expand-icon" />
          </button>
        </div>
      ) : (
        <div className="pz-brand">
          <img className="pz-brand-mark" src="/logo.png" alt="" />
          <span className="pz-brand-name">Pelzan</span>
          <button type="button" className="pz-sidebar-collapse" aria-label={t("nav.collapseSidebar")} title={t("nav.collapseSidebar")} aria-controls="pz-sidebar" aria-expanded={true} onClick={onToggleCollapsed}>
            <PanelLeftClose size={15} aria-hidden="true" />
          </button>
        </div>
      )}
      <ul className="pz-nav-list" aria-label={t("nav.main")}>
        {entries.map(item)}
      </ul>
      <div className="pz-sidebar-foot">
        {updateVersion !== null && (
          <button type="button" className="pz-nav-item pz-update-entry" onClick={onOpenUpdate} title={collapsed ? t("nav.updateTo", { version: updateVersion }) : undefined} aria-label={collapsed ? t("nav.updateTo", { version: updateVersion }) : undefined}>
            <span className="pz-live-dot" aria-hidden="true" />
            {!collapsed && <span className="pz-nav-label">{t("nav.updateTo", { version: updateVersion })}</span>}
          </button>
        )}
        <ul className="pz-nav-list">{item({ id: "settings", labelKey: "nav.settings" })}</ul>
        <button
          type="button"
          className="pz-nav-item pz-account-entry"
          data-page="account"
          aria-current={page === "account" ? "page" : undefined}
          aria-label={`${t("nav.account")}: ${accountLabel}`}
          title={collapsed ? accountLabel : undefined}
          onClick={() => onSelect("account")}
        >
          <span className="pz-avatar" aria-hidden="true" data-empty={signedIn ? undefined : "true"}>
            {initial}
          </span>
          {!collapsed && <span className="pz-nav-label">{accountLabel}</span>}
        </button>
      </div>
    </nav>
  );
}
