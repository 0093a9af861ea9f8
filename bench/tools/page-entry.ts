// Bundled by run.mjs and put into the running program's page: the tool
// executor exactly as the agent loop calls it, and the bare channel call.
import { executeTool } from '@/lib/agent/tools/execute';
import { invoke } from '@/lib/native/ipc';

(window as unknown as { __vexalToolBench: unknown }).__vexalToolBench = { executeTool, invoke };
