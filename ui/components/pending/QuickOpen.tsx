// The quick-open palette is built; this module keeps the workbench's import path.
export { QuickOpen, type QuickOpenProps } from '@/components/workbench/QuickOpen';
