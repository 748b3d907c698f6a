import { bench, describe } from "vitest";
import { applyRoomEvent } from "../src/state/roomEvents";
import { timelineOf } from "../src/state/timeline";
import type { ChatItem, RoomStatus, RoomView, Rooms } from "../src/state/types";

// The cost of one incoming message, for rooms of growing timelines: it should
// not grow with the timeline.
const status: RoomStatus = {
  topic: "t",
  is_host: true,
  local_member_id: "m-host-aaaaaa",
  members: [{ member_id: "m-host-aaaaaa", name: "Ann", role: "human" }],
  max_members: 4,
  room_locked: false,
  expires_at: 2e9,
  closed: false,
  allow_relay: true,
};

function roomOf(size: number): Rooms {
  const items: ChatItem[] = Array.from({ length: size }, (_, i) => ({
    id: `old-${i}`,
    kind: "chat",
    content: `message ${i}`,
    timestamp: i,
    senderName: "Bo",
    senderRole: "human",
    senderOwnerName: null,
    trustLevel: "peer_human",
    isFromSelf: false,
    seq: i,
    replyTo: null,
    inboundGuardrail: null,
  }));
  const view: RoomView = { roomId: "r", status, passcode: null, wechatPromptCard: null, canPullLocalBots: true, unreadCount: 0, items: timelineOf(items) };
  return new Map([["r", view]]);
}

let n = 0;
const message = () => ({
  room_id: "r",
  event: {
    event: "message_received",
    message: { seq: ++n, msg_id: `new-${n}`, sender_name: "Bo", sender_role: "human", content: "hi", timestamp: n },
    is_from_self: false,
    trust_level: "peer_human",
    inbound_guardrail: null,
  },
});

describe("one message_received", () => {
  for (const size of [10, 1_000, 10_000, 100_000]) {
    const rooms = roomOf(size);
    bench(`timeline of ${size} items`, () => {
      applyRoomEvent(rooms, message(), { activeRoomId: "r", lang: "zh", now: 1 });
    });
  }
});
