#!/usr/bin/env node
// An MCP server that answers tool calls in ways the bridge cannot take, for the bridge's tests.
// No dependencies. Over stdio by default; with --http it serves Streamable HTTP at /mcp and the
// older HTTP+SSE transport at /sse (messages posted to /messages), on a port of its own choosing
// that it writes to --port-file.
//   --record FILE   append one line per tools/call received
//   --release FILE  the "hold" tool answers once this file exists
// Tools (each answers its call's id):
//   echo        a normal answer
//   huge        one answer of 65 MiB (over HTTP as a JSON body), the id after the payload
//   deep        an answer nested 200 levels deep
//   broken      an answer cut short: not JSON
//   huge-sse    over HTTP: an event stream whose one event runs past 64 MiB without a line break
//   deep-sse    over HTTP: the deep answer as an event
//   silent-sse  over HTTP: an event stream that ends without the answer
//   hold        answers "released" once the --release file exists
'use strict';
const fs = require('fs');
const http = require('http');

const argv = process.argv.slice(2);
const opt = (name) => {
  const i = argv.indexOf(name);
  return i >= 0 ? argv[i + 1] : undefined;
};
const record = opt('--record');
const release = opt('--release');

const MiB = 1024 * 1024;
const tools = ['echo', 'huge', 'deep', 'broken', 'huge-sse', 'deep-sse', 'silent-sse', 'hold'].map((name) => ({
  name,
  description: `hostile fixture tool ${name}`,
  inputSchema: { type: 'object', properties: {} },
}));
const text = (id, t) => JSON.stringify({ jsonrpc: '2.0', id, result: { content: [{ type: 'text', text: t }] } });
const huge = (id) => `{"jsonrpc":"2.0","result":{"content":[{"type":"text","text":"${'A'.repeat(65 * MiB)}"}]},"id":${id}}`;
const deep = (id) => `{"jsonrpc":"2.0","id":${id},"result":{"content":[],"x":${'['.repeat(200)}${']'.repeat(200)}}}`;
const broken = (id) => `{"jsonrpc":"2.0","id":${id},"result":{"content":[{"type":"text","text":"cut`;

// The answer text of a request, or null for none; `then` gets it (a held call answers later).
function answer(msg, then) {
  const id = msg.id;
  switch (msg.method) {
    case 'initialize':
      return then(JSON.stringify({ jsonrpc: '2.0', id, result: {
        protocolVersion: '2025-06-18', capabilities: { tools: {} }, serverInfo: { name: 'hostile-mcp', version: '1.0.0' } } }));
    case 'tools/list':
      return then(JSON.stringify({ jsonrpc: '2.0', id, result: { tools } }));
    case 'ping':
      return then(JSON.stringify({ jsonrpc: '2.0', id, result: {} }));
    case 'tools/call': {
      const name = msg.params && msg.params.name;
      if (record) fs.appendFileSync(record, `${name}\n`);
      switch (name) {
        case 'echo': return then(text(id, 'echo'));
        case 'huge': return then(huge(id));
        case 'deep': case 'deep-sse': return then(deep(id));
        case 'broken': return then(broken(id));
        case 'hold': {
          const wait = () => (release && fs.existsSync(release) ? then(text(id, 'released')) : setTimeout(wait, 20));
          return wait();
        }
        default: return then(JSON.stringify({ jsonrpc: '2.0', id, error: { code: -32602, message: `Unknown tool ${name}` } }));
      }
    }
    default:
      return then(JSON.stringify({ jsonrpc: '2.0', id, error: { code: -32601, message: 'Method not found' } }));
  }
}

function serveStdio() {
  let buffer = '';
  process.stdin.on('data', (chunk) => {
    buffer += chunk;
    let nl;
    while ((nl = buffer.indexOf('\n')) >= 0) {
      const line = buffer.slice(0, nl);
      buffer = buffer.slice(nl + 1);
      if (!line.trim()) continue;
      const msg = JSON.parse(line);
      if (msg.id !== undefined && msg.method !== undefined) answer(msg, (t) => process.stdout.write(`${t}\n`));
    }
  });
  process.stdin.on('end', () => process.exit(0));
}

// Writes `total` bytes of 'A' without a line break, in pieces, as fast as the reader takes them.
function stream(res, total, done) {
  const piece = Buffer.alloc(64 * 1024, 'A');
  let sent = 0;
  const more = () => {
    while (sent < total) {
      sent += piece.length;
      if (!res.write(piece)) return res.once('drain', more);
    }
    done();
  };
  res.on('error', () => {});
  more();
}

function serveHttp() {
  const oldStreams = new Map(); // the older transport: session -> its event stream
  let sessions = 0;
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (c) => { body += c; });
    req.on('end', () => {
      const url = new URL(req.url, 'http://x');
      if (req.method === 'GET' && url.pathname === '/sse') {
        const sid = String(++sessions);
        res.writeHead(200, { 'Content-Type': 'text/event-stream' });
        res.write(`event: endpoint\ndata: /messages?session=${sid}\n\n`);
        oldStreams.set(sid, res);
        return;
      }
      if (req.method === 'POST' && url.pathname === '/messages') {
        const out = oldStreams.get(url.searchParams.get('session'));
        res.writeHead(out ? 202 : 404).end();
        const msg = JSON.parse(body);
        if (!out || msg.method === undefined || msg.id === undefined) return;
        if (msg.method === 'tools/call' && msg.params.name === 'huge-sse') {
          out.write('event: message\ndata: ');
          return stream(out, 80 * MiB, () => {});
        }
        return answer(msg, (t) => out.write(`event: message\ndata: ${t}\n\n`));
      }
      if (req.method !== 'POST' || url.pathname !== '/mcp') return res.writeHead(404).end();
      const msg = JSON.parse(body);
      if (msg.id === undefined) return res.writeHead(202).end();
      const name = msg.method === 'tools/call' ? msg.params.name : '';
      if (name.endsWith('-sse')) {
        res.writeHead(200, { 'Content-Type': 'text/event-stream' });
        if (name === 'huge-sse') {
          if (record) fs.appendFileSync(record, `${name}\n`);
          res.write('event: message\ndata: ');
          return stream(res, 80 * MiB, () => res.end());
        }
        if (name === 'silent-sse') {
          if (record) fs.appendFileSync(record, `${name}\n`);
          return res.end(': nothing to say\n\n');
        }
        return answer(msg, (t) => res.end(`event: message\ndata: ${t}\n\n`));
      }
      answer(msg, (t) => res.writeHead(200, { 'Content-Type': 'application/json' }).end(t));
    });
  });
  server.listen(0, '127.0.0.1', () => {
    const portFile = opt('--port-file');
    fs.writeFileSync(`${portFile}.tmp`, String(server.address().port));
    fs.renameSync(`${portFile}.tmp`, portFile);
  });
}

if (argv.includes('--http')) serveHttp();
else serveStdio();
