// The title bar is built; this module keeps the workbench's import path.
export { TitleBar, type TitleBarProps } from '@/components/workbench/TitleBar';
