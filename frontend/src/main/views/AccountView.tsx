import { useTranslation } from "react-i18next";
import { ViewFrame } from "./ViewFrame";

export interface AccountViewProps {
  active: boolean;
  /** Receives every change of the account status. */
  onStatus: (status: unknown) => void;
  /** Opens the settings page on its privacy tab. */
  onOpenSettings: () => void;
}

/** The account view. */
export function AccountView(_props: AccountViewProps) {
  const { t } = useTranslation();
  return <ViewFrame view="account" title={t("nav.account")} />;
}
