// The editor pane is built; this module keeps the workbench's import path.
export { EditorPane, type EditorPaneProps } from '@/components/workbench/EditorPane';
