// The agent server driven by the official MCP TypeScript SDK (its Client
// over the stdio transport), the way an agent starts `kiv -f DIR --mcp [rw]`.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, realpathSync, mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { EmptyResultSchema, McpError } from '@modelcontextprotocol/sdk/types.js';

const KIV = process.env.KIV_BINARY;
assert.ok(KIV, 'KIV_BINARY must name the built kiv');

let root, home;
before(() => {
  root = mkdtempSync(join(tmpdir(), 'kiv-mcp-'));
  home = join(root, 'home');
  mkdirSync(home);
});
after(() => rmSync(root, { recursive: true, force: true }));

// A new empty index: -f DIR names a project or group index (not the home one).
let dirs = 0;
function freshDir() {
  const dir = join(root, `idx${++dirs}`);
  const r = spawnSync(KIV, ['--init', '-f', dir], { env: env(), encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  return dir;
}

function env() {
  return { HOME: home, PATH: process.env.PATH ?? '/usr/bin:/bin' };
}

async function connect(dir, rw = false) {
  const args = ['-f', dir, '--mcp'];
  if (rw) args.push('rw');
  const transport = new StdioClientTransport({ command: KIV, args, env: env(), stderr: 'pipe' });
  const client = new Client({ name: 'kiv-test-agent', version: '1.0.0' });
  await client.connect(transport);
  return client;
}

async function withClient(dir, rw, fn) {
  const client = await connect(dir, rw);
  try {
    return await fn(client);
  } finally {
    await client.close();
  }
}

function textOf(result) {
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, 'text');
  return result.content[0].text;
}

async function refusal(client, name, args) {
  const r = await client.callTool({ name, arguments: args });
  assert.equal(r.isError, true, `${name} ${JSON.stringify(args)} should be refused, got ${textOf(r)}`);
  return textOf(r);
}

async function answer(client, name, args) {
  const r = await client.callTool({ name, arguments: args });
  assert.ok(!r.isError, `${name} ${JSON.stringify(args)} refused: ${textOf(r)}`);
  return textOf(r);
}

test('initialize: name, engine version, instructions ending with the index path; ping', async () => {
  const dir = freshDir();
  await withClient(dir, false, async (client) => {
    const info = client.getServerVersion();
    assert.equal(info.name, 'kiv');
    const printed = spawnSync(KIV, ['--version'], { env: env(), encoding: 'utf8' }).stdout;
    assert.equal(`kiv ${info.version}\n`, printed);
    assert.deepEqual(client.getServerCapabilities(), { tools: {} });
    const instr = client.getInstructions();
    assert.ok(instr.endsWith(`\n\nThis index is at ${realpathSync(dir)}.`), instr.slice(-200));
    assert.match(instr, /read-only and has no save tool/);
    assert.ok(instr.startsWith('kiv is an associative index kept for a project or a group'), instr.slice(0, 80));
    assert.deepEqual(await client.ping(), {});
  });
});

test('the home index is served as the person\'s own, with the save guidance that asks for keys', async () => {
  const dir = join(home, '.kiv');
  assert.equal(spawnSync(KIV, ['--init', '-f', dir], { env: env() }).status, 0);
  await withClient(dir, true, async (client) => {
    const instr = client.getInstructions();
    assert.ok(instr.startsWith("kiv is this person's own associative index"), instr.slice(0, 80));
    assert.match(instr, /ASK which keys/);
    const { tools } = await client.listTools();
    assert.match(tools[5].description, /ASK which keys to file it under/);
  });
});

test('tools: five without rw, six with rw, each with an object schema', async () => {
  const dir = freshDir();
  const ro = await withClient(dir, false, (c) => c.listTools());
  assert.deepEqual(ro.tools.map((t) => t.name), ['recall', 'find', 'tags', 'timeline', 'due']);
  const rw = await withClient(dir, true, (c) => c.listTools());
  assert.deepEqual(rw.tools.map((t) => t.name), ['recall', 'find', 'tags', 'timeline', 'due', 'save']);
  for (const t of rw.tools) assert.equal(t.inputSchema.type, 'object');
  assert.deepEqual(rw.tools[5].inputSchema.required, ['value', 'keys']);
});

test('save, recall, find, tags, timeline and due with their success and empty answers', async () => {
  const dir = freshDir();
  await withClient(dir, true, async (c) => {
    assert.equal(await answer(c, 'recall', { keys: ['venice'] }), 'no match');
    assert.equal(await answer(c, 'find', { text: 'venice' }), 'no match');
    assert.equal(await answer(c, 'tags', {}), 'the index has no keys yet');
    assert.equal(await answer(c, 'timeline', {}), 'the index is empty');
    assert.equal(await answer(c, 'due', {}), 'nothing is due');

    assert.equal(await answer(c, 'save', { value: 'https://example.org/venice', keys: ['venice', 'travel'] }),
      'saved as record 1 under venice travel');
    assert.equal(await answer(c, 'save', { value: 'ssh -L 8080:db:5432 bastion', keys: 'ssh tunnel' }),
      'saved as record 2 under ssh tunnel');
    assert.equal(await answer(c, 'save', { value: 'renew the passport', keys: ['due:2001-01', 'travel'] }),
      'saved as record 3 under due:2001-01 travel');
    assert.equal(await answer(c, 'save', { value: 'ssh -L 8080:db:5432 bastion', keys: ['ssh', 'tunnel'] }),
      'record 2 already holds this value under ssh tunnel; nothing added');

    assert.equal(await answer(c, 'recall', { keys: ['Venice'] }), '1|https://example.org/venice\n');
    assert.equal(await answer(c, 'recall', { keys: 'ssh tunnel' }), '2|ssh -L 8080:db:5432 bastion\n');
    assert.equal(await answer(c, 'recall', { keys: ['venice', 'ssh'], match: 'any' }),
      '1|https://example.org/venice\n2|ssh -L 8080:db:5432 bastion\n');
    assert.equal(await answer(c, 'recall', { keys: ['venice', 'ssh'] }), 'no match');
    assert.equal(await answer(c, 'find', { text: 'BASTION' }), '2|ssh -L 8080:db:5432 bastion\n');
    assert.equal(await answer(c, 'tags', { limit: 1 }),
      '2|travel\n(stopped at the limit; there may be more)\n');
    const tl = (await answer(c, 'timeline', { count: 2 })).split('\n');
    assert.match(tl[0], /^3\|\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\|due:2001-01 travel\|renew the passport$/);
    assert.match(tl[1], /^2\|.*\|ssh tunnel\|ssh -L 8080:db:5432 bastion$/);
    assert.equal(tl[2], '(stopped at the limit; there may be more)');
    assert.match(await answer(c, 'due', {}), /^3\|[^|]+\|due:2001-01 travel\|renew the passport\n$/);
  });
});

test('argument refusals are tool results with isError', async () => {
  const dir = freshDir();
  await withClient(dir, false, async (c) => {
    const whole = 'limit must be a whole number from 1 to 1000, written as a number';
    assert.equal(await refusal(c, 'recall', { keys: ['a'], limit: 2.5 }), whole);
    assert.equal(await refusal(c, 'recall', { keys: ['a'], limit: '20' }), whole);
    assert.equal(await refusal(c, 'recall', { keys: ['a'], limit: 1001 }), whole);
    assert.equal(await refusal(c, 'find', { text: 'a', limit: 0 }), whole);
    assert.equal(await refusal(c, 'recall', { keys: ['a'], where: 'x' }),
      'recall has no argument where; it takes keys match limit');
    assert.equal(await refusal(c, 'due', { when: 'now' }), 'due has no argument when; it takes none');
    const keys65 = Array.from({ length: 65 }, (_, i) => `k${i}`);
    assert.equal(await refusal(c, 'recall', { keys: keys65 }), 'at most 64 keys in one call');
    assert.equal(await refusal(c, 'recall', { keys: ['a\tb'] }),
      "the index would file that key under another name: a key cannot hold '/', '\\', '|', a tab or any " +
      "other control byte, or begin with '.': a\tb");
    assert.equal(await refusal(c, 'timeline', { count: 5, limit: 6 }), 'timeline takes count or limit, not both');
    assert.equal(await refusal(c, 'save', { value: 'x', keys: ['k'] }),
      "this index is read-only: restart the server as 'kiv --mcp rw' to save");
  });
  await withClient(dir, true, async (c) => {
    assert.equal(await refusal(c, 'save', { value: 'kivc:abc', keys: ['k'] }),
      'reserved prefix; kiv writes these itself');
    assert.equal(await refusal(c, 'save', { value: '  ', keys: ['k'] }),
      'save needs a value with something in it: this one is blank space only');
  });
});

test('an unknown tool is -32602 and an unknown method -32601', async () => {
  const dir = freshDir();
  await withClient(dir, false, async (c) => {
    await assert.rejects(c.callTool({ name: 'erase', arguments: {} }),
      (e) => e instanceof McpError && e.code === -32602 && /unknown tool/.test(e.message));
    await assert.rejects(c.request({ method: 'resources/list' }, EmptyResultSchema),
      (e) => e instanceof McpError && e.code === -32601 && /method not found/.test(e.message));
    assert.deepEqual(await c.ping(), {}); // the server is still serving
  });
});

test('closing standard input ends the server with status 0 and nothing on standard error', async () => {
  const dir = freshDir();
  const child = spawn(KIV, ['-f', dir, '--mcp'], { env: env(), stdio: ['pipe', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  child.stdout.on('data', (d) => (out += d));
  child.stderr.on('data', (d) => (err += d));
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  child.stdin.end('{"jsonrpc":"2.0","id":1,"method":"ping"}\n');
  const { code, signal } = await exited;
  assert.equal(signal, null);
  assert.equal(code, 0);
  assert.equal(out, '{"jsonrpc":"2.0","id":1,"result":{}}\n');
  assert.equal(err, '');
});
