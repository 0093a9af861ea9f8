#!/usr/bin/env node
// A small MCP server over stdio for fault injection in the bridge's tests. No dependencies.
//   --init-delay MS   answer initialize late        --no-init      never answer initialize
//   --junk            print non-JSON lines on stdout --pages N      split tools/list into N pages
//   --child           start a long-lived child in our process group
//   --record FILE     append notable client messages (cancellations, answers to our requests)
//   --version V       protocol version to claim     --tag X        marker for finding the process
'use strict';
const fs = require('fs');
const { spawn } = require('child_process');

const argv = process.argv.slice(2);
const opt = (name, dflt) => { const i = argv.indexOf(name); return i >= 0 ? argv[i + 1] : dflt; };
const flag = (name) => argv.includes(name);
const record = opt('--record');
const pages = Number(opt('--pages', '1'));
const note = (obj) => { if (record) fs.appendFileSync(record, JSON.stringify(obj) + '\n'); };
const send = (msg) => process.stdout.write(JSON.stringify(msg) + '\n');
const junk = () => { if (flag('--junk')) process.stdout.write('this is not json\n{"broken":\n\n'); };

if (flag('--child')) spawn('sleep', ['300'], { stdio: 'ignore' });

let tools = ['echo', 'crash', 'slow', 'image', 'fail', 'rpc-error', 'ask-roots', 'ping-client', 'change-tools', 'latin1']
  .map((name) => ({ name, description: `fixture tool ${name}`, inputSchema: { type: 'object', properties: {} } }));
for (let i = 0; i < 3; i++) tools.push({ name: `extra-${i}`, title: `Extra ${i}` });

let nextId = 1000;
const waiting = new Map(); // our requests to the client: id -> callback
let held = []; // 'hold' calls waiting for a 'release'

function listPage(cursor) {
  const size = Math.ceil(tools.length / pages);
  const start = cursor ? Number(cursor) : 0;
  const result = { tools: tools.slice(start, start + size) };
  if (start + size < tools.length) result.nextCursor = String(start + size);
  return result;
}

function askClient(method, params, then) {
  const id = nextId++;
  waiting.set(id, then);
  send({ jsonrpc: '2.0', id, method, params });
}

function callTool(id, name, args) {
  const reply = (result) => send({ jsonrpc: '2.0', id, result });
  const text = (t) => reply({ content: [{ type: 'text', text: t }] });
  switch (name) {
    case 'echo': junk(); return text(`echo: ${args.message ?? ''}`);
    case 'crash': process.stderr.write('fatal: crashed on purpose\n'); return process.exit(7);
    case 'slow': return; // answers never; the bridge must cancel
    case 'image': return reply({ content: [
      { type: 'image', mimeType: 'image/png', data: 'A'.repeat(300000) },
      { type: 'resource', resource: { uri: 'file:///x.bin', mimeType: 'application/octet-stream', blob: 'QUJD' } },
      { type: 'text', text: 'tail' }] });
    case 'fail': return reply({ isError: true, content: [{ type: 'text', text: 'first' }, { type: 'text', text: 'second' }] });
    case 'rpc-error': return send({ jsonrpc: '2.0', id, error: { code: -32602, message: 'bad params here' } });
    case 'ask-roots': return askClient('roots/list', {}, (msg) => { note({ rootsAnswer: msg }); text(JSON.stringify(msg.error ?? msg.result)); });
    case 'ping-client': return askClient('ping', {}, (msg) => text(JSON.stringify(msg.result ?? msg.error)));
    case 'latin1': // a raw 0xE9 byte inside the JSON text, as from a file read without decoding
      return process.stdout.write(Buffer.concat([Buffer.from(`{"jsonrpc":"2.0","id":${id},"result":{"content":[{"type":"text","text":"caf`),
        Buffer.from([0xe9]), Buffer.from('"}]}}\n')]));
    // Not in the list, for the session's own tests: 'hold' answers only once a 'release' comes,
    // which first sends a list_changed and a ping of its own, then both answers (the held one
    // first when asked), all in one write.
    case 'hold': note({ held: id }); return held.push(id);
    case 'release': {
      const answer = (to, t) => JSON.stringify({ jsonrpc: '2.0', id: to, result: { content: [{ type: 'text', text: t }] } });
      const ping = nextId++;
      waiting.set(ping, (msg) => note({ pingAnswer: msg.result }));
      const lines = [JSON.stringify({ jsonrpc: '2.0', method: 'notifications/tools/list_changed' }),
        JSON.stringify({ jsonrpc: '2.0', id: ping, method: 'ping' })];
      const holds = held.map((to) => answer(to, 'held'));
      held = [];
      const mine = answer(id, 'released');
      lines.push(...(args.heldFirst ? [...holds, mine] : [mine, ...holds]));
      return process.stdout.write(lines.join('\n') + '\n');
    }
    case 'late': return setTimeout(() => text('late'), Number(args.ms ?? 0));
    case 'change-tools': // announced before the result, as an SDK server's handler does
      tools.push({ name: `added-${tools.length}`, description: 'added later', inputSchema: { type: 'object' } });
      send({ jsonrpc: '2.0', method: 'notifications/tools/list_changed' });
      return text('changed');
    default: return send({ jsonrpc: '2.0', id, error: { code: -32602, message: `Unknown tool ${name}` } });
  }
}

function handle(msg) {
  if (msg.id !== undefined && msg.method === undefined) { // an answer to our request
    const then = waiting.get(msg.id);
    waiting.delete(msg.id);
    if (then) then(msg);
    return;
  }
  if (msg.method === 'notifications/cancelled') return note({ cancelled: msg.params });
  if (msg.id === undefined) return;
  switch (msg.method) {
    case 'initialize': {
      if (flag('--no-init')) return;
      const answer = () => send({ jsonrpc: '2.0', id: msg.id, result: {
        protocolVersion: opt('--version', '2025-06-18'), capabilities: { tools: { listChanged: true } },
        serverInfo: { name: 'fake-mcp', version: '1.0.0' } } });
      return setTimeout(answer, Number(opt('--init-delay', '0')));
    }
    case 'tools/list': junk(); return send({ jsonrpc: '2.0', id: msg.id, result: listPage(msg.params && msg.params.cursor) });
    case 'tools/call': return callTool(msg.id, msg.params.name, msg.params.arguments || {});
    case 'ping': return send({ jsonrpc: '2.0', id: msg.id, result: {} });
    default: return send({ jsonrpc: '2.0', id: msg.id, error: { code: -32601, message: 'Method not found' } });
  }
}

junk();
let buffer = '';
process.stdin.on('data', (chunk) => {
  buffer += chunk;
  let nl;
  while ((nl = buffer.indexOf('\n')) >= 0) {
    const line = buffer.slice(0, nl);
    buffer = buffer.slice(nl + 1);
    if (line.trim()) handle(JSON.parse(line));
  }
});
process.stdin.on('end', () => process.exit(0));
