// The views the shell shows for its pages and settings tabs, and the dialogs it hosts for them.
export { HomeView, type HomeViewProps } from "./HomeView";
export { DigitalTwinView, type DigitalTwinViewProps } from "./DigitalTwinView";
export { VocabularyView, type VocabularyViewProps } from "./VocabularyView";
export { HistoryView, type HistoryViewProps } from "./HistoryView";
export { SkillsView, type SkillsViewProps } from "./SkillsView";
export { MemoryLibraryView, type MemoryLibraryViewProps } from "./MemoryLibraryView";
export { AccountView, type AccountViewProps } from "./AccountView";
export { SystemSettingsView, type SystemSettingsViewProps } from "./SystemSettingsView";
export { ConnectorsView, type ConnectorsViewProps } from "./ConnectorsView";
export { PrivacySettingsView, type PrivacySettingsViewProps } from "./PrivacySettingsView";
export { AboutView, type AboutViewProps } from "./AboutView";
export { UpdateDialog, type UpdateDialogProps } from "./UpdateDialog";
