// A small MCP client for the streamable HTTP transport, on Node's own fetch:
// JSON-RPC over POST (answers come as JSON or as an event stream), the
// server's own event stream over GET, and DELETE to end the MCP session.
// The server's requests to the client (ping, roots/list) are answered
// wherever they arrive, and every message the server sends is recorded.
//
//   const client = new McpHttpClient('http://127.0.0.1:8090/mcp/TOKEN');
//   await client.initialize();
//   const { tools } = await client.request('tools/list');
import { pathToFileURL } from 'node:url';
import os from 'node:os';

export const PROTOCOL_VERSION = '2025-06-18';

// Splits a byte stream of server-sent events into events ({event, data, id}).
// Comment lines (": keepalive") and events without data are skipped.
export async function* sseEvents(body) {
  const decoder = new TextDecoder();
  let buffered = '';
  let event = { event: 'message', data: [], id: undefined };
  const take = (line) => {
    if (line === '') {
      const done = event;
      event = { event: 'message', data: [], id: undefined };
      return done.data.length ? { event: done.event, data: done.data.join('\n'), id: done.id } : null;
    }
    if (line.startsWith(':')) return null;
    const colon = line.indexOf(':');
    const field = colon < 0 ? line : line.slice(0, colon);
    let value = colon < 0 ? '' : line.slice(colon + 1);
    if (value.startsWith(' ')) value = value.slice(1);
    if (field === 'event') event.event = value;
    else if (field === 'data') event.data.push(value);
    else if (field === 'id') event.id = value;
    return null;
  };
  for await (const chunk of body) {
    buffered += decoder.decode(chunk, { stream: true });
    let end;
    while ((end = buffered.search(/\r\n|\r|\n/)) >= 0) {
      const line = buffered.slice(0, end);
      buffered = buffered.slice(end + (buffered.startsWith('\r\n', end) ? 2 : 1));
      const done = take(line);
      if (done) yield done;
    }
  }
  buffered += decoder.decode();
  if (buffered) take(buffered);
  const last = take('');
  if (last) yield last;
}

const isEventStream = (res) => (res.headers.get('content-type') ?? '').toLowerCase().startsWith('text/event-stream');

export class McpError extends Error {
  constructor(method, error) {
    super(`${method}: ${JSON.stringify(error)}`);
    this.rpcError = error;
  }
}

export class McpHttpClient {
  // `roots`: the directories offered when the server asks for roots (the
  // client then declares the roots capability); `timeoutMs` bounds each POST.
  constructor(url, { name = 'qor-e2e', roots = [os.tmpdir()], timeoutMs = 120000 } = {}) {
    this.url = url;
    this.clientInfo = { name, version: '1.0.0' };
    this.roots = roots;
    this.timeoutMs = timeoutMs;
    this.sessionId = undefined;
    this.protocolVersion = undefined;
    this.nextId = 1;
    // Every message from the server that is not the answer to our request,
    // with where it came from: { via: 'get' | 'post', message }.
    this.serverMessages = [];
    this.waiters = new Set();
  }

  headers(extra = {}) {
    const h = { ...extra };
    if (this.sessionId) h['mcp-session-id'] = this.sessionId;
    if (this.protocolVersion) h['mcp-protocol-version'] = this.protocolVersion;
    return h;
  }

  // POSTs one JSON-RPC message; returns { status, headers, messages } with
  // every message of the answer, whether it came as JSON or as events.
  async post(message, { timeoutMs = this.timeoutMs } = {}) {
    const res = await fetch(this.url, {
      method: 'POST',
      headers: this.headers({ 'content-type': 'application/json', accept: 'application/json, text/event-stream' }),
      body: JSON.stringify(message),
      signal: AbortSignal.timeout(timeoutMs),
    });
    const messages = [];
    if (isEventStream(res)) {
      for await (const ev of sseEvents(res.body)) messages.push(JSON.parse(ev.data));
    } else {
      const text = await res.text();
      if (text && (res.headers.get('content-type') ?? '').includes('json')) {
        const parsed = JSON.parse(text);
        messages.push(...(Array.isArray(parsed) ? parsed : [parsed]));
      } else if (text) {
        messages.push({ text });
      }
    }
    return { status: res.status, headers: res.headers, messages };
  }

  // Sends a request and returns its result; a JSON-RPC error throws McpError.
  async request(method, params = {}, options = {}) {
    const id = this.nextId++;
    const { status, headers, messages } = await this.post({ jsonrpc: '2.0', id, method, params }, options);
    let answer;
    for (const m of messages) {
      if (m.id === id && ('result' in m || 'error' in m)) answer = m;
      else await this.fromServer('post', m);
    }
    if (!answer) throw new Error(`${method}: HTTP ${status} without an answer: ${JSON.stringify(messages)}`);
    if (answer.error) throw new McpError(method, answer.error);
    return { result: answer.result, status, headers };
  }

  // Sends a notification; servers answer 202 Accepted.
  async notify(method, params = {}) {
    const { status } = await this.post({ jsonrpc: '2.0', method, params });
    return status;
  }

  async initialize() {
    const capabilities = this.roots.length ? { roots: { listChanged: true } } : {};
    const { result, headers } = await this.request('initialize', {
      protocolVersion: PROTOCOL_VERSION,
      capabilities,
      clientInfo: this.clientInfo,
    });
    this.sessionId = headers.get('mcp-session-id') ?? undefined;
    this.protocolVersion = result.protocolVersion;
    const status = await this.notify('notifications/initialized');
    return { result, status };
  }

  // Records a message the server sent on its own and answers its requests.
  async fromServer(via, message) {
    const entry = { via, message, at: process.hrtime.bigint() };
    this.serverMessages.push(entry);
    for (const w of this.waiters) w(entry);
    if (message.method === undefined || message.id === undefined) return;
    let reply;
    if (message.method === 'ping') reply = { result: {} };
    else if (message.method === 'roots/list')
      reply = { result: { roots: this.roots.map((dir) => ({ uri: pathToFileURL(dir).href, name: 'workspace' })) } };
    else reply = { error: { code: -32601, message: `method not found: ${message.method}` } };
    const { status } = await this.post({ jsonrpc: '2.0', id: message.id, ...reply });
    if (status !== 202) throw new Error(`answer to ${message.method}: HTTP ${status}`);
  }

  // Opens the server's event stream (GET). Returns { status, contentType,
  // closed } at once; `closed` settles when the stream ends: { clean: true }
  // at a proper end, { clean: false, error } on a broken or aborted one.
  async openEventStream() {
    const abort = new AbortController();
    const res = await fetch(this.url, {
      method: 'GET',
      headers: this.headers({ accept: 'text/event-stream' }),
      signal: abort.signal,
    });
    const stream = { status: res.status, contentType: res.headers.get('content-type') ?? '', abort: () => abort.abort() };
    if (res.status !== 200 || !isEventStream(res)) {
      stream.body = await res.text();
      stream.closed = Promise.resolve({ clean: true });
      return stream;
    }
    stream.closed = (async () => {
      try {
        for await (const ev of sseEvents(res.body)) await this.fromServer('get', JSON.parse(ev.data));
        return { clean: true };
      } catch (error) {
        return { clean: false, error };
      }
    })();
    return stream;
  }

  // Waits until a message from the server matches `pred`; returns it.
  waitForServerMessage(pred, timeoutMs = 30000) {
    const found = this.serverMessages.find(pred);
    if (found) return Promise.resolve(found);
    return new Promise((resolve, reject) => {
      const waiter = (entry) => {
        if (!pred(entry)) return;
        this.waiters.delete(waiter);
        clearTimeout(timer);
        resolve(entry);
      };
      const timer = setTimeout(() => {
        this.waiters.delete(waiter);
        reject(new Error(`no such message from the server in ${timeoutMs} ms`));
      }, timeoutMs);
      this.waiters.add(waiter);
    });
  }

  // Ends the MCP session (DELETE); returns the HTTP status.
  async close() {
    const res = await fetch(this.url, { method: 'DELETE', headers: this.headers(), signal: AbortSignal.timeout(this.timeoutMs) });
    await res.arrayBuffer();
    return res.status;
  }
}

// The text parts of a tool call's result.
export const toolText = (result) => (result.content ?? []).filter((c) => c.type === 'text').map((c) => c.text).join('\n');
