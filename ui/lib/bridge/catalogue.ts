// The MCP servers the settings offer to install, and the custom form's empty state.

import type { CustomServerForm, McpServerPreset } from '@/lib/types';

// pending: stand-in for the preset catalogue (empty until the MCP Tools tab lands).
export const MCP_SERVER_PRESETS: McpServerPreset[] = [];

export const EMPTY_CUSTOM_SERVER_FORM: CustomServerForm = {
  name: '',
  kind: 'stdio',
  command: 'npx',
  args: '',
  url: '',
};
