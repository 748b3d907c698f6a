/*
 * Holds the room's fixed wording as compile-time views, so a caller can pass a text around without
 * allocating or owning it. Some texts are finished sentences. Others are fmt patterns whose empty
 * braces are filled by position, so the caller must pass arguments in the order the sentence
 * reads. Nothing here formats or sends: a pattern used without fmt would show its braces to the
 * reader. Texts for people are mostly Chinese and log lines mostly English.
 */
#pragma once
// The room's own texts: refusals, error messages for the page, close reasons
// and log lines. Placeholders are filled with fmt.
#include <string_view>

namespace quillmere::transport::texts {

// ---- admission (host) ------------------------------------------------------------
inline constexpr std::string_view kBadHandshakeFrame = "非法握手帧";
inline constexpr std::string_view kRoomEndedOrExpired = "会议已结束或过期";
inline constexpr std::string_view kWrongPasscode = "入会密码错误";
inline constexpr std::string_view kManuallyLocked = "房主已手动锁定房间";
// Takes two numbers, seats taken and then capacity: 8 and 8 read as 8/8. Swapped arguments still
// format without an error, so the order has to be kept by hand.
inline constexpr std::string_view kRoomFull = "房间已满（{}/{} 席）并自动锁门";
// In English, unlike the refusals around it, so it reads oddly if it is put before a user of the
// page.
inline constexpr std::string_view kDisconnectedDuringJoin = "peer disconnected during join handshake";

// ---- close reasons -----------------------------------------------------------------
inline constexpr std::string_view kClosePasscodeAttempts = "连续 3 次密码验证失败，为保障安全房间已自动销毁";
inline constexpr std::string_view kCloseTurnLimit = "已达到最大交互轮数上限，自动散会";
inline constexpr std::string_view kCloseExpired = "会议已到达有效期，临时密钥自动销毁";
inline constexpr std::string_view kCloseIdle = "会议空闲超时，自动散会并销毁密钥";
// The placeholder sits inside quotation marks that belong to the text; pass the bare name, or it
// is quoted twice.
inline constexpr std::string_view kOwnerLeft = "主人「{}」已退出会议，你已随之离开会议室";
inline constexpr std::string_view kHostConnectionLost = "与发起方的连接已断开";
inline constexpr std::string_view kDefaultKickReason = "主人已将该 Agent 请出会议";

// ---- rename and removal rules ------------------------------------------------------
inline constexpr std::string_view kEmptyName = "新名称不能为空";
// The limit of 40 is spelled out in the sentence and not filled in, so a change to the enforced
// length must be made here as well.
inline constexpr std::string_view kNameTooLong = "名称长度不能超过 40 个字符";
inline constexpr std::string_view kMemberNotFound = "未找到目标成员: {}";
inline constexpr std::string_view kRenameNotAllowed = "仅成员本人、对应主人或房主有权修改名称";
inline constexpr std::string_view kCannotKickHost = "无法请出会议房主";
inline constexpr std::string_view kKickNotAllowed = "仅该 Agent 的主人或房主有权将其请出会议";

// ---- room handle ------------------------------------------------------------------
inline constexpr std::string_view kGuardrailHint =
    "本机离线安全护栏已拦截外发（数据未离开本机）。可传 allow_redacted=true 自动脱敏发送，或由人类审核后修改内容。";
inline constexpr std::string_view kClosedNoSend = "会议已关闭，无法发送消息";
// Takes the turns used and then the limit, for example 50/50. Both slots need a value, as fmt
// treats a missing argument as an error.
inline constexpr std::string_view kTurnBreaker = "已触发轮数熔断（{}/{} 轮），防止 Agent 死循环消耗额度";
inline constexpr std::string_view kSendToHostFailed = "发送消息到发起方失败（连接可能已断开）";
inline constexpr std::string_view kRoomClosed = "会议已关闭";
inline constexpr std::string_view kNotBoundNoWhisper = "当前成员未绑定主人，无法发送主人私密耳语";
inline constexpr std::string_view kWhisperFailed = "发送私密耳语失败";
inline constexpr std::string_view kNoPendingApproval = "未找到待处理的审核请求: {}";
inline constexpr std::string_view kNotYourAgent = "安全拦截：只能审核自己名下绑定的 Agent 请求";
inline constexpr std::string_view kRequesterOffline = "发起审核的 Agent 已离线";
inline constexpr std::string_view kDecisionToAgentFailed = "回传审核结果给本机 Agent 失败";
inline constexpr std::string_view kOnlyOwnerDecides = "只有人类主人可以对审核请求做审批决策";
inline constexpr std::string_view kDecisionToHostFailed = "回传主人审核决策失败";
inline constexpr std::string_view kOnlyHostLocks = "只有房主可以手动锁定/解锁房间";
inline constexpr std::string_view kRenameRequestFailed = "发送改名请求失败";
inline constexpr std::string_view kKickRequestFailed = "发送请出请求失败";
// The agent member's own requests (the companion program).
inline constexpr std::string_view kNotBoundNoApproval = "当前成员未绑定主人，无法发起审核请求";
inline constexpr std::string_view kApprovalRequestFailed = "发送审核请求失败";
inline constexpr std::string_view kHostHasNoPresence = "房主始终在线，无需上报收听状态";
inline constexpr std::string_view kPresenceFailed = "发送收听状态失败";

// ---- join (guest) -----------------------------------------------------------------
inline constexpr std::string_view kCardExpired = "该会议卡片已过期，请向发起方获取新卡片";
// Quotes the card's field name host_endpoint_id literally; renaming that field leaves this text
// pointing at nothing.
inline constexpr std::string_view kBadHostEndpointId = "卡片中的发起方公钥（host_endpoint_id）格式无效";
inline constexpr std::string_view kConnectFailed = "连接发起方 P2P 节点失败（请确认房主在线或中继可达）";
inline constexpr std::string_view kAcceptStreamFailed = "接收发起方 QUIC 双向控制流失败";
inline constexpr std::string_view kClosedBeforeChallenge = "发起方在握手前关闭了连接";
// The slot is for what arrived in place of the Challenge. kExpectedDecision has the same shape for
// the later step, so the two show how far the handshake got.
inline constexpr std::string_view kExpectedChallenge = "握手协议异常，预期 Challenge，收到: {}";
inline constexpr std::string_view kRoomIdMismatch = "安全拦截：房间号与卡片不匹配";
inline constexpr std::string_view kPasscodeRequired = "该会议需要入会密码，请提供 passcode";
inline constexpr std::string_view kClosedBeforeDecision = "发起方在准入决策前关闭了连接";
inline constexpr std::string_view kExpectedDecision = "握手协议异常，预期 JoinDecision，收到: {}";
// Ends in a colon and its slot, so an empty reason would leave the sentence hanging.
// kUnknownReason is a bare phrase that fits the slot.
inline constexpr std::string_view kJoinRefused = "入会请求被拒绝：{}";
inline constexpr std::string_view kUnknownReason = "未知原因";
// An identifier and not a sentence: it must not be translated or reworded along with the texts
// around it.
inline constexpr std::string_view kFallbackGuestId = "m-guest";

// ---- log lines ----------------------------------------------------------------------
inline constexpr std::string_view kLogHandshakeFailed = "incoming connection handshake failed: {}";
inline constexpr std::string_view kLogPeerClosed = "peer connection closed: {}";
// Three slots in this order: room, member, and whether an owner is bound. fmt prints a bool as
// true or false.
inline constexpr std::string_view kLogJoined = "成员已加入房间 {}: {} (owner_bound={})";
// Who asked comes first, then why it was refused; kLogKickRejected keeps the same order.
inline constexpr std::string_view kLogRenameRejected = "rename_member rejected from {}: {}";
inline constexpr std::string_view kLogKickRejected = "kick_member rejected from {}: {}";
inline constexpr std::string_view kLogGuestWriteEnded = "guest write loop ended: {}";
inline constexpr std::string_view kLogStalled = "member {} stopped reading its frames; dropping it";
inline constexpr std::string_view kLogTooFarBehind = "member {} fell too far behind its frames; dropping it";
inline constexpr std::string_view kLogSourceBusy = "too many admissions under way from {}; connection closed";
inline constexpr std::string_view kLogOversize = "frame for member {} dropped: {}";

}  // namespace quillmere::transport::texts
