// The settings dialog's frame is built; this module keeps the workbench's import path.
export { SettingsDialog, type SettingsDialogProps, type SettingsTabId } from '@/components/workbench/SettingsDialog';
