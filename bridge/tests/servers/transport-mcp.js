#!/usr/bin/env node
// MCP servers over HTTP that use the transports' rarer but lawful turns, one per --mode, for the
// bridge's transport tests (transport_tests.cpp). No dependencies. Streamable HTTP at /mcp, the
// older HTTP+SSE transport at /sse (messages posted to /messages), on a port of their own
// choosing (or --port) written to --port-file.
//   --mode NAME     one of MODES below
//   --record FILE   append one line per notable message received
// Every mode offers the tool "echo"; the modes' own tools are named in the table.
'use strict';
const fs = require('fs');
const http = require('http');

const argv = process.argv.slice(2);
const opt = (name) => {
  const i = argv.indexOf(name);
  return i >= 0 ? argv[i + 1] : undefined;
};
const record = (line) => {
  if (opt('--record')) fs.appendFileSync(opt('--record'), `${line}\n`);
};

const tool = (name) => ({ name, description: `transport fixture tool ${name}`, inputSchema: { type: 'object', properties: {} } });
const textResult = (id, text) => ({ jsonrpc: '2.0', id, result: { content: [{ type: 'text', text }] } });
const event = (msg, id) => `${id ? `id: ${id}\n` : ''}event: message\ndata: ${JSON.stringify(msg)}\n\n`;
const sseHead = { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' };

// Streamable HTTP sessions: id -> { initialized, stream (the GET stream, if open) }.
const sessions = new Map();
let nextSession = 1;
// Answers to the server's own requests: id -> callback.
const waiting = new Map();
let nextRequest = 1;
function askClient(send, method) {
  return new Promise((resolve) => {
    const id = `srv-${nextRequest++}`;
    waiting.set(id, resolve);
    send({ jsonrpc: '2.0', id, method });
  });
}

// Each mode: the tools it adds, and its turns. `call(msg, session, res)` answers a tools/call for
// one of its tools (res is the POST's response); the other hooks change the common handling.
const MODES = {
  // initialize is answered in an event stream held open a while after the answer, as SDK
  // servers may; requests before `initialized` are refused, as the Python SDK does.
  'event-stream-initialize': {
    tools: [],
    initializeAsStream: true,
    requireInitialized: true,
  },
  // Inside a call's event stream the server pings the client, and acknowledges the answer with
  // 200 and a JSON body instead of 202; the call is answered once the ping's answer is in.
  'ack-with-body': {
    tools: ['ping-in-call'],
    ackWithBody: true,
    call(msg, session, res) {
      res.writeHead(200, sseHead);
      askClient((m) => res.write(event(m)), 'ping').then((answer) => {
        record(`ping answered: ${JSON.stringify(answer)}`);
        res.end(event(textResult(msg.id, 'pinged')));
      });
    },
  },
  // After the call "hang" arrives the server answers no HTTP request any more (a server whose
  // event loop is stuck): neither the call, nor the cancellation, nor anything after.
  'stops-answering': {
    tools: ['hang'],
    call(msg) {
      record('hang');
      mute = true;
    },
  },
  // What the server sends outside any call goes to the stream the client opened by GET: a
  // changed tool list and a ping, whose answer the call "ping-outside" waits for.
  'own-stream': {
    tools: ['add-tool', 'ping-outside'],
    offersOwnStream: true,
    call(msg, session, res) {
      const json = (m) => res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify(m));
      if (msg.params.name === 'add-tool') {
        extraTools.push(tool('added'));
        json(textResult(msg.id, 'added'));
        setTimeout(() => session.stream?.write(event({ jsonrpc: '2.0', method: 'notifications/tools/list_changed' })), 20);
        return;
      }
      const send = (m) => (session.stream ? session.stream.write(event(m)) : record('no stream to ping on'));
      askClient(send, 'ping').then(() => json(textResult(msg.id, 'pong')));
    },
  },
  // The call's event stream gives an event id and a retry delay, then closes before the answer;
  // a GET with that Last-Event-ID gets the answer. "unresumable" closes the same way, but the
  // server refuses to resume (405), as one that offers no GET does.
  resume: {
    tools: ['resumable', 'unresumable'],
    call(msg, session, res) {
      res.writeHead(200, sseHead);
      const name = msg.params.name;
      if (name === 'resumable') resumable.set('call-1', msg.id);
      res.end(`id: ${name === 'resumable' ? 'call-1' : 'other-1'}\nretry: 200\ndata: \n\n`);
    },
    resumeGet(req, res) {
      const id = resumable.get(req.headers['last-event-id']);
      record(`GET Last-Event-ID: ${req.headers['last-event-id'] ?? ''}`);
      if (id === undefined) return res.writeHead(405).end();
      resumable.delete(req.headers['last-event-id']);
      res.writeHead(200, sseHead).end(event(textResult(id, 'resumed'), 'call-2'));
    },
  },
  // The older transport: the call "drop-on-relist" changes the tool list; the client's
  // tools/list is then held unacknowledged while the event stream ends, as when a proxy or a
  // restart cuts it. "dropped" is recorded a moment later, when the client has seen the end.
  'drop-stream': {
    tools: ['drop-on-relist'],
    call(msg, session) {
      session.dropOnRelist = true;
      session.stream.write(event(textResult(msg.id, 'dropping')));
      session.stream.write(event({ jsonrpc: '2.0', method: 'notifications/tools/list_changed' }));
    },
  },
  // Nothing but echo, and no stream of its own.
  plain: { tools: [] },
};

const mode = MODES[opt('--mode')];
if (!mode) throw new Error(`unknown --mode ${opt('--mode')}; one of ${Object.keys(MODES).join(', ')}`);
const extraTools = [];
const resumable = new Map(); // last event id -> the call it resumes
let mute = false;

// The answer to a request, or null when the mode answers it itself.
function answer(msg, session, res) {
  switch (msg.method) {
    case 'initialize':
      return {
        jsonrpc: '2.0',
        id: msg.id,
        result: {
          protocolVersion: '2025-06-18',
          capabilities: { tools: { listChanged: true } },
          serverInfo: { name: `transport-mcp ${opt('--mode')}`, version: '1.0.0' },
        },
      };
    case 'tools/list':
      return { jsonrpc: '2.0', id: msg.id, result: { tools: [tool('echo'), ...mode.tools.map(tool), ...extraTools] } };
    case 'ping':
      return { jsonrpc: '2.0', id: msg.id, result: {} };
    case 'tools/call':
      if (msg.params.name === 'echo') {
        record('echo');
        return textResult(msg.id, 'echo');
      }
      mode.call(msg, session, res);
      return null;
    default:
      return { jsonrpc: '2.0', id: msg.id, error: { code: -32601, message: 'Method not found' } };
  }
}

function streamable(req, res, body) {
  const sid = req.headers['mcp-session-id'];
  const session = sid ? sessions.get(sid) : undefined;
  if (req.method === 'DELETE') return res.writeHead(session ? 200 : 404).end();
  if (req.method === 'GET') {
    if (req.headers['last-event-id'] && mode.resumeGet) return mode.resumeGet(req, res);
    if (!mode.offersOwnStream || !session) return res.writeHead(405).end();
    res.writeHead(200, sseHead);
    res.write(': the server\'s own stream\n\n');
    session.stream = res;
    res.on('close', () => {
      if (session.stream === res) session.stream = undefined;
    });
    return;
  }
  const msg = JSON.parse(body);
  if (msg.method === 'initialize') {
    const id = `session-${nextSession++}`;
    sessions.set(id, { initialized: false });
    const reply = answer(msg, null, res);
    if (!mode.initializeAsStream) {
      return res.writeHead(200, { 'Content-Type': 'application/json', 'Mcp-Session-Id': id }).end(JSON.stringify(reply));
    }
    res.writeHead(200, { ...sseHead, 'Mcp-Session-Id': id });
    res.write(event(reply));
    return setTimeout(() => res.end(), 300);
  }
  const refuse = (status, text) => {
    record(`refused ${msg.method ?? 'an answer'}: ${text}`);
    res.writeHead(status, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify({ jsonrpc: '2.0', id: msg.id ?? null, error: { code: -32000, message: text } }));
  };
  if (!session) return refuse(400, 'Bad Request: No valid session ID provided');
  if (msg.method === 'notifications/initialized') session.initialized = true;
  if (msg.method === undefined || msg.id === undefined) {
    // An answer to our request, or a notification: acknowledged.
    if (msg.method === 'notifications/cancelled') record(`cancelled ${JSON.stringify(msg.params)}`);
    if (msg.method === undefined && waiting.has(msg.id)) {
      waiting.get(msg.id)(msg);
      waiting.delete(msg.id);
    }
    if (mode.ackWithBody) return res.writeHead(200, { 'Content-Type': 'application/json' }).end('{"jsonrpc":"2.0","result":{}}');
    return res.writeHead(202).end();
  }
  if (mode.requireInitialized && !session.initialized) return refuse(400, `${msg.method} before initialized`);
  const reply = answer(msg, session, res);
  if (reply) res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify(reply));
}

// The older transport: one event stream per session, messages posted beside it.
const oldSessions = new Map(); // id -> { stream, dropOnRelist }
const held = []; // POSTs never acknowledged
function olderSse(req, res, url, body) {
  if (req.method === 'GET') {
    const sid = String(nextSession++);
    res.writeHead(200, sseHead);
    res.write(`event: endpoint\ndata: /messages?session=${sid}\n\n`);
    oldSessions.set(sid, { stream: res });
    res.on('close', () => oldSessions.delete(sid));
    return;
  }
  const session = oldSessions.get(url.searchParams.get('session'));
  if (!session) return res.writeHead(404).end();
  const msg = JSON.parse(body);
  // A stuck server does not even acknowledge the call.
  if (msg.method === 'tools/call' && msg.params.name === 'hang') return mode.call(msg);
  if (msg.method === 'tools/list' && session.dropOnRelist) {
    held.push(res);
    session.stream.end();
    return setTimeout(() => record('dropped'), 100);
  }
  res.writeHead(202).end();
  if (msg.method === 'notifications/cancelled') record(`cancelled ${JSON.stringify(msg.params)}`);
  if (msg.method === undefined || msg.id === undefined) return;
  const reply = answer(msg, session, null);
  if (reply) session.stream.write(event(reply));
}

const server = http.createServer((req, res) => {
  let body = '';
  req.on('data', (c) => {
    body += c;
  });
  req.on('end', () => {
    if (mute) return; // never answered
    const url = new URL(req.url, 'http://x');
    if (url.pathname === '/mcp') return streamable(req, res, body);
    if (url.pathname === '/sse' || url.pathname === '/messages') return olderSse(req, res, url, body);
    res.writeHead(404).end();
  });
});
server.listen(Number(opt('--port') ?? 0), '127.0.0.1', () => {
  const portFile = opt('--port-file');
  fs.writeFileSync(`${portFile}.tmp`, String(server.address().port));
  fs.renameSync(`${portFile}.tmp`, portFile);
});
