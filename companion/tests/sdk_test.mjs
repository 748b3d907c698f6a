// The official MCP client drives `quillmere mcp` over stdio against a real
// room hosted on loopback (the test host program), as an agent that its
// owner, the host, pulled in.
//
// node sdk_test.mjs <quillmere program> <test host program>
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [quillmere, hostProgram] = process.argv.slice(2);
if (!quillmere || !hostProgram) {
  console.error("usage: node sdk_test.mjs <quillmere> <test host>");
  process.exit(2);
}

const LIMIT_MS = 20000;

// The test host: its lines as they come, and a way to wait for one.
function startHost() {
  const child = spawn(hostProgram, [], { stdio: ["pipe", "pipe", "inherit"] });
  const lines = [];
  const waiters = [];
  createInterface({ input: child.stdout }).on("line", (text) => {
    const msg = JSON.parse(text);
    lines.push(msg);
    for (const w of [...waiters]) w();
  });
  const exited = new Promise((resolve) => child.on("exit", (code) => resolve(code)));
  // Resolves with the first line (from the start) that `pred` accepts.
  const next = (pred, what) =>
    new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`test host: no ${what} within ${LIMIT_MS} ms`)), LIMIT_MS);
      const check = () => {
        const i = lines.findIndex(pred);
        if (i < 0) return false;
        const [hit] = lines.splice(i, 1);
        clearTimeout(timer);
        waiters.splice(waiters.indexOf(check), 1);
        resolve(hit);
        return true;
      };
      waiters.push(check);
      check();
    });
  const command = async (cmd) => {
    child.stdin.write(JSON.stringify(cmd) + "\n");
    const reply = await next((m) => m.reply === cmd.op, `reply to ${cmd.op}`);
    assert.equal(reply.ok, true, `${cmd.op}: ${reply.error}`);
    return reply;
  };
  const hostEvent = (pred, what) => next((m) => m.host_event && pred(m.host_event), what).then((m) => m.host_event);
  return { child, next, command, hostEvent, exited };
}

// The JSON text of a successful tool call.
async function callOk(client, name, args) {
  const r = await client.callTool({ name, arguments: args }, undefined, { timeout: LIMIT_MS });
  assert.equal(r.isError, false, `${name}: ${r.content?.[0]?.text}`);
  assert.equal(r.content[0].type, "text");
  return JSON.parse(r.content[0].text);
}

// Waits until the agent sees an event that `pred` accepts; returns it.
async function waitForEvent(client, pred, what) {
  const deadline = Date.now() + LIMIT_MS;
  while (Date.now() < deadline) {
    const r = await callOk(client, "meeting_wait", { timeout_seconds: 5 });
    const hit = r.events.find(pred);
    if (hit) return hit;
  }
  throw new Error(`agent: no ${what}`);
}

test("an agent takes part in a hosted room through quillmere mcp", async (t) => {
  const host = startHost();
  t.after(() => host.child.kill());
  const { ready } = await host.next((m) => m.ready, "ready line");

  const transport = new StdioClientTransport({
    command: quillmere,
    args: ["mcp", "--signaling", ready.signaling_url],
    env: { ...process.env, QUILLMERE_RELAY_URL: "" },
    stderr: "inherit",
  });
  const client = new Client({ name: "sdk-agent", version: "1.0.0" });
  await client.connect(transport);
  const serverExited = new Promise((resolve) => transport._process.on("exit", (code) => resolve(code)));

  const { tools } = await client.listTools();
  assert.deepEqual(
    tools.map((x) => x.name),
    ["meeting_join", "meeting_wait", "meeting_send", "meeting_request_approval", "meeting_whisper"],
  );

  // Joined by room code through the directory, bound to the host by the owner token.
  const { room_context: ctx } = await callOk(client, "meeting_join", {
    card: ready.room_id,
    passcode: ready.passcode,
    owner_token: ready.owner_token,
    member_name: "SDK Agent",
  });
  assert.equal(ctx.room_id, ready.room_id);
  assert.equal(ctx.topic, "MCP 客户端联调");
  assert.equal(ctx.you.name, "SDK Agent");
  assert.equal(ctx.you.owner_id, ready.host_member_id);
  assert.equal(ctx.max_turns, 100);
  const byName = Object.fromEntries(ctx.members.map((m) => [m.name, m]));
  assert.equal(byName.Host.mention, "@Host");
  assert.equal(byName.Host.is_host, true);
  assert.equal(byName.Bob.role, "human");
  assert.equal(byName["SDK Agent"].is_you, true);
  assert.equal(byName["SDK Agent"].owner_id, ready.host_member_id);
  assert.deepEqual(Object.keys(ctx.trust_levels), ["owner", "owner_whisper", "my_agent", "peer_human", "peer_agent", "system"]);
  await host.hostEvent((e) => e.event === "member_changed" && e.kind === "joined" && e.member.name === "SDK Agent", "agent join");

  // The agent speaks; the host sees its own agent's message.
  const sent = await callOk(client, "meeting_send", { content: "大家好，我是 SDK Agent" });
  assert.equal(sent.status, "sent");
  const seen = await host.hostEvent((e) => e.event === "message_received" && e.message.content === "大家好，我是 SDK Agent", "agent message");
  assert.equal(seen.trust_level, "my_agent");
  assert.equal(seen.message.sender_role, "agent");
  assert.equal(seen.message.sender_owner_id, ready.host_member_id);

  // Another member and the owner speak; the agent reads both with their trust levels.
  await host.command({ op: "peer_send", content: "@SDK Agent 报价是多少？" });
  const fromBob = await waitForEvent(client, (e) => e.event === "message_received" && e.message.sender_name === "Bob", "message from Bob");
  assert.equal(fromBob.trust_level, "peer_human");
  assert.equal(fromBob.message.content, "@SDK Agent 报价是多少？");
  await host.command({ op: "send", content: "先别报价" });
  const fromOwner = await waitForEvent(client, (e) => e.event === "message_received" && e.message.sender_name === "Host", "message from the owner");
  assert.equal(fromOwner.trust_level, "owner");

  // A reply quotes Bob's message.
  await callOk(client, "meeting_send", { content: "@Bob 稍等", reply_to_msg_id: fromBob.message.msg_id });
  const reply = await host.hostEvent((e) => e.event === "message_received" && e.message.content === "@Bob 稍等", "reply");
  assert.equal(reply.message.reply_to.msg_id, fromBob.message.msg_id);

  // A message with a secret is held back and never reaches the room.
  const held = await client.callTool({ name: "meeting_send", arguments: { content: "key: sk-proj-ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcd" } });
  assert.equal(held.isError, true);
  assert.match(held.content[0].text, /dlp\.openai_anthropic_key/);

  // The owner decides an approval request.
  const approval = await callOk(client, "meeting_request_approval", {
    title: "报价",
    detail: "Bob 询问报价",
    proposed_action: "发送报价单",
  });
  const requested = await host.hostEvent((e) => e.event === "approval_requested", "approval request");
  assert.equal(requested.request.request_id, approval.request_id);
  assert.equal(requested.request.requester_name, "SDK Agent");
  await host.command({ op: "decide", request_id: approval.request_id, approved: true, note: "可以报 3 万" });
  const decided = await waitForEvent(client, (e) => e.event === "approval_decided", "approval decision");
  assert.equal(decided.decision.request_id, approval.request_id);
  assert.equal(decided.decision.approved, true);
  assert.equal(decided.decision.owner_note, "可以报 3 万");

  // A whisper reaches the owner alone.
  await callOk(client, "meeting_whisper", { content: "已获批，准备报价" });
  const whisper = await host.hostEvent((e) => e.event === "private_whisper_received", "whisper");
  assert.equal(whisper.whisper.content, "已获批，准备报价");
  assert.equal(whisper.trust_level, "my_agent");

  // A second agent, bound to nobody, joins by the invitation URI: it has no
  // owner to ask, and the end of its input takes it out of the room.
  const second = new StdioClientTransport({ command: quillmere, args: ["mcp"], stderr: "inherit" });
  const client2 = new Client({ name: "second-agent", version: "1.0.0" });
  await client2.connect(second);
  const secondExited = new Promise((resolve) => second._process.on("exit", (code) => resolve(code)));
  const { room_context: ctx2 } = await callOk(client2, "meeting_join", { card: ready.uri, passcode: ready.passcode });
  assert.equal(ctx2.you.name, "second-agent");
  assert.equal(ctx2.you.owner_id, undefined);
  const refused = await client2.callTool({ name: "meeting_request_approval", arguments: { title: "t", detail: "d" } });
  assert.equal(refused.isError, true);
  await client2.close();
  assert.equal(await secondExited, 0);
  await host.hostEvent((e) => e.event === "member_changed" && e.kind === "left" && e.member.name === "second-agent", "second agent's goodbye");

  // The host ends the room: room_closed ends the agent's session.
  await host.command({ op: "close", reason: "散会" });
  const closed = await waitForEvent(client, (e) => e.event === "room_closed", "room_closed");
  assert.equal(closed.reason, "散会");
  const after = await client.callTool({ name: "meeting_wait", arguments: { timeout_seconds: 0 } });
  assert.equal(after.isError, true);

  // The end of its input ends the program cleanly.
  await client.close();
  assert.equal(await serverExited, 0);
  host.child.stdin.end();
  assert.equal(await host.exited, 0);
});
